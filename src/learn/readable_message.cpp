#include "learn/readable_message.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "learn/charset.h"
#include "learn/header_tokens.h"
#include "learn/parsed_mime.h"

namespace korvant {

namespace {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

// Raw 8-bit header bytes: UTF-8 when they are that, else code page 1252.
GMimeParserOptions* ParserOptions() {
  static GMimeParserOptions* const options = [] {
    InitMimeLibrary();
    GMimeParserOptions* made = g_mime_parser_options_new();
    const char* fallbacks[] = {"utf-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(made, fallbacks);
    return made;
  }();
  return options;
}

std::string LowerAscii(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Cuts at a character boundary.
void LimitUtf8(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

// The high bits are gathered by OR over the whole value (a loop the compiler turns into
// vector instructions; values are short) and "=?" is found by one search.
bool IsPlainAscii(std::string_view text) {
  unsigned char highBits = 0;
  for (char c : text) highBits |= static_cast<unsigned char>(c);
  return (highBits & 0x80) == 0 && text.find("=?") == std::string_view::npos;
}

// As g_mime_header_get_value decodes it, but with this reader's options whatever options
// the tree was parsed with.
std::string DecodedValue(GMimeHeader* header) {
  const char* raw = g_mime_header_get_raw_value(header);
  if (!raw) return {};
  std::string unfolded = UnfoldedHeaderValue(raw);
  // GMime gives ASCII text without an encoded word back as it is; most fields are such.
  if (IsPlainAscii(unfolded)) return unfolded;
  const GString decoded(g_mime_utils_header_decode_text(ParserOptions(), unfolded.c_str()));
  return decoded ? decoded.get() : "";
}

void ReadHeaders(const ParsedMime& parsed, const ReadLimits& limits, ReadableMessage& message) {
  parsed.ForEachMessageHeader([&](GMimeHeader* header) {
    if (message.headers.size() >= limits.maxHeaders) return false;
    HeaderField field{LowerAscii(g_mime_header_get_name(header)), {}};
    // Decoding every value was a sixth of the learner's time; most fields count by name.
    if (HeaderValueRead(field.name)) field.value = DecodedValue(header);
    LimitUtf8(field.value, limits.maxHeaderValueBytes);
    message.headers.push_back(std::move(field));
    return true;
  });
}

void ReadLeaf(GMimeObject* object, const ReadLimits& limits, ReadableMessage& message) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const GString mimeType(type ? g_mime_content_type_get_mime_type(type) : nullptr);
  const std::string typeName = LowerAscii(mimeType.get());
  if (!typeName.empty()) message.contentTypes.push_back(typeName);
  const char* charset = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
  if (charset) message.charsets.push_back(LowerAscii(charset));
  if (!GMIME_IS_PART(object) || g_mime_part_is_attachment(GMIME_PART(object))) return;
  const bool html = typeName == "text/html";
  if (!html && typeName != "text/plain") return;
  std::string text = TextToUtf8(DecodedPartContent(GMIME_PART(object)), charset ? charset : "");
  LimitUtf8(text, limits.maxTextBytes);
  message.parts.push_back({html, std::move(text)});
}

// Parser options reach the part tree only through a Content-Type parameter holding an
// encoded word (decoded with the options' fallback character sets, a boundary among them).
bool TreeMayDependOnOptions(GMimeObject* object) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    const char* raw = g_mime_header_get_raw_value(header);
    if (name && raw && g_ascii_strcasecmp(name, "Content-Type") == 0 && std::strstr(raw, "=?")) return true;
  }
  return false;
}

// Depth first, children in order, without recursion. False, and the message left half
// read, when a tree parsed with other options than this reader's could differ from its own
// at a part it reads.
bool ReadParts(GMimeObject* root, bool ownOptions, const ReadLimits& limits, ReadableMessage& message) {
  std::vector<GMimeObject*> pending{root};
  size_t visited = 0;
  while (!pending.empty() && visited++ < limits.maxParts) {
    GMimeObject* object = pending.back();
    pending.pop_back();
    if (!ownOptions && TreeMayDependOnOptions(object)) return false;
    if (!GMIME_IS_MULTIPART(object)) {
      ReadLeaf(object, limits, message);
      continue;
    }
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
      pending.push_back(g_mime_multipart_get_part(multipart, i));
  }
  return true;
}

bool ReadTree(const ParsedMime& parsed, bool ownOptions, const ReadLimits& limits, ReadableMessage& result) {
  GMimeObject* root = parsed.Root();
  if (!root) return true;
  ReadHeaders(parsed, limits, result);
  return ReadParts(root, ownOptions, limits, result);
}

}  // namespace

void InitMimeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

ReadableMessage ReadMessage(std::string_view messageText, const ReadLimits& limits) {
  ReadableMessage result;
  ReadTree(ParsedMime(messageText, ParserOptions()), /*ownOptions=*/true, limits, result);
  return result;
}

ReadableMessage ReadMessage(const ParsedMime& parsed, std::string_view messageText, const ReadLimits& limits) {
  ReadableMessage result;
  if (ReadTree(parsed, /*ownOptions=*/false, limits, result)) return result;
  return ReadMessage(messageText, limits);
}

// Written here because GMime's unfolding walks a value a byte at a time through its
// character table and was a fifth of this reader's time; a value's line breaks are few.
std::string UnfoldedHeaderValue(std::string_view rawValue) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t begin = 0;
  size_t end = rawValue.size();
  while (begin < end && isBlank(rawValue[begin])) ++begin;
  while (end > begin && isBlank(rawValue[end - 1])) --end;
  const std::string_view value = rawValue.substr(begin, end - begin);
  std::string unfolded;
  unfolded.reserve(value.size());
  LineBreakFinder breaks(value);
  for (size_t at = 0; at < value.size();) {
    const size_t lineBreak = breaks.NextBreak(at);
    unfolded.append(value, at, lineBreak - at);
    at = lineBreak + 1;
  }
  return unfolded;
}

std::string DecodedHeaderValue(std::string_view rawValue) {
  InitMimeLibrary();
  std::string raw(rawValue);
  if (!IsValidUtf8(raw)) raw = TextToUtf8(raw, "windows-1252");
  const GString decoded(g_mime_utils_header_decode_text(ParserOptions(), raw.c_str()));
  std::string value = decoded ? decoded.get() : raw;
  std::string unfolded;
  for (char c : value)
    if (c != '\r' && c != '\n') unfolded += c == '\t' ? ' ' : c;
  const size_t first = unfolded.find_first_not_of(' ');
  const size_t last = unfolded.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : unfolded.substr(first, last - first + 1);
}

}  // namespace korvant
