#include "filter/mime_reader.h"

#include <gmime/gmime.h>

#include <memory>

#include "base/text.h"
#include "learn/parsed_mime.h"
#include "store/base64.h"

namespace korvant {

namespace {

// GMime turns every decoded value into UTF-8; only raw values keep the message's bytes.
std::string RawHeaderValue(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
  const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
  return raw ? UnfoldHeaderValue(raw) : std::string();
}

std::string RawHeaderLines(GMimeObject* object) {
  std::string lines;
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_raw_name(header);
    const char* value = g_mime_header_get_raw_value(header);
    lines += name ? name : "";
    lines += ':';
    lines += value ? value : "";
    if (lines.back() != '\n') lines += "\r\n";
  }
  return lines;
}

std::string ReadStream(GMimeStream* stream) {
  if (std::optional<std::string_view> bytes = MemoryStreamBytes(stream)) return std::string(*bytes);
  std::string bytes;
  g_mime_stream_reset(stream);
  char buffer[65536];
  ssize_t read = 0;
  while ((read = g_mime_stream_read(stream, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(read));
  return bytes;
}

// The bytes between the part's header and its closing boundary, transfer encoding kept.
std::string UndecodedBody(GMimeObject* object) {
  if (!GMIME_IS_PART(object)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  return stream ? ReadStream(stream) : std::string();
}

bool IsAttachment(const std::string& contentType, const std::string& disposition) {
  const std::string firstItem = Trim(std::string_view(disposition).substr(0, disposition.find(';')));
  return EqualsCaseless(firstItem, "attachment") || LowerCase(contentType).find("name") != std::string::npos;
}

MimePartText DescribePart(GMimeObject* object) {
  MimePartText part;
  part.ContentType = RawHeaderValue(object, "Content-Type");
  part.TransferEncoding = RawHeaderValue(object, "Content-Transfer-Encoding");
  part.IsText = !IsAttachment(part.ContentType, RawHeaderValue(object, "Content-Disposition"));
  part.Body = UndecodedBody(object);
  if (part.ContentType.empty()) part.Body = RawHeaderLines(object) + "\r\n" + part.Body;
  return part;
}

// Depth first, children in order, without recursion (GMime itself caps the nesting).
std::vector<MimePartText> DescribeParts(GMimeMultipart* root) {
  std::vector<MimePartText> parts;
  std::vector<GMimeObject*> pending;
  auto pushChildren = [&pending](GMimeMultipart* multipart) {
    for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
      pending.push_back(g_mime_multipart_get_part(multipart, i));
  };
  pushChildren(root);
  while (!pending.empty()) {
    GMimeObject* object = pending.back();
    pending.pop_back();
    parts.push_back(DescribePart(object));
    if (GMIME_IS_MULTIPART(object)) pushChildren(GMIME_MULTIPART(object));
  }
  return parts;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DecodeQWord(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      bytes += ' ';
    } else if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

struct EncodedWord {
  size_t end = 0;  // one past "?="
  std::string charset;
  char encoding = 0;
  std::string_view text;
};

// Parses "=?charset?X?text?=" at `start`; false when the bytes there are not such a word.
bool ParseEncodedWord(std::string_view value, size_t start, EncodedWord& word) {
  const size_t charsetEnd = value.find('?', start + 2);
  if (charsetEnd == std::string_view::npos || charsetEnd == start + 2) return false;
  if (charsetEnd + 2 >= value.size() || value[charsetEnd + 2] != '?') return false;
  const size_t textEnd = value.find("?=", charsetEnd + 3);
  if (textEnd == std::string_view::npos) return false;
  word.charset = std::string(value.substr(start + 2, charsetEnd - start - 2));
  word.encoding = static_cast<char>(UpperChar1252(value[charsetEnd + 1]));
  word.text = value.substr(charsetEnd + 3, textEnd - charsetEnd - 3);
  word.end = textEnd + 2;
  for (char c : word.charset + std::string(word.text))
    if (static_cast<unsigned char>(c) <= ' ') return false;
  return word.encoding == 'Q' || word.encoding == 'B';
}

bool IsDecodedCharset(const std::string& charset) {
  return StartsWithCaseless(charset, "ISO") || StartsWithCaseless(charset, "WINDOWS");
}

bool DecodeWord(const EncodedWord& word, std::string& bytes) {
  if (word.encoding == 'Q') {
    bytes = DecodeQWord(word.text);
    return true;
  }
  // Some mailers leave out the "=" padding of an encoded word; its last bytes count all the same.
  std::string text(word.text);
  if (text.size() % 4 == 1) return false;  // a broken word stays as written
  text.append((4 - text.size() % 4) % 4, '=');
  std::optional<std::string> decoded = DecodeBase64Strict(text);
  if (!decoded) return false;
  bytes = std::move(*decoded);
  return true;
}

bool OnlyWhitespace(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

}  // namespace

std::string UnfoldHeaderValue(std::string_view rawValue) {
  std::string value;
  value.reserve(rawValue.size());
  for (char c : rawValue)
    if (c != '\r' && c != '\n') value += c;
  return Trim(value);
}

// Written here because GMime decodes encoded words only into UTF-8, and the subject must
// keep the word's own bytes.
std::string DecodeHeaderWords(std::string_view value) {
  std::string decoded;
  size_t copied = 0;
  bool previousDecoded = false;  // whitespace between two decoded words goes (RFC 2047)
  size_t at = value.find("=?");
  while (at != std::string_view::npos) {
    EncodedWord word;
    std::string bytes;
    if (ParseEncodedWord(value, at, word) && IsDecodedCharset(word.charset) && DecodeWord(word, bytes)) {
      const std::string_view between = value.substr(copied, at - copied);
      if (!(previousDecoded && OnlyWhitespace(between))) decoded += between;
      decoded += bytes;
      copied = word.end;
      previousDecoded = true;
      at = value.find("=?", copied);
      continue;
    }
    if (word.end > at) {
      // A word left as written ends the run of decoded words.
      decoded += value.substr(copied, word.end - copied);
      copied = word.end;
      previousDecoded = false;
      at = value.find("=?", copied);
      continue;
    }
    at = value.find("=?", at + 1);
  }
  decoded += value.substr(copied);
  return decoded;
}

MimeMessageText ReadMimeMessage(std::string_view messageText) { return ReadMimeMessage(ParsedMime(messageText)); }

MimeMessageText ReadMimeMessage(const ParsedMime& parsed) {
  MimeMessageText result;
  GMimeObject* root = parsed.Root();
  // GMime gives up on a text whose first line is no header; a lenient reader keeps such
  // lines as a header it cannot use, so the message has no values, no body and no parts.
  if (!root) return result;

  GMimeHeader* subject = parsed.MessageHeader("Subject");
  const char* rawSubject = subject ? g_mime_header_get_raw_value(subject) : nullptr;
  result.Subject = DecodeHeaderWords(rawSubject ? UnfoldHeaderValue(rawSubject) : std::string());
  result.ContentType = RawHeaderValue(root, "Content-Type");
  result.TransferEncoding = RawHeaderValue(root, "Content-Transfer-Encoding");
  if (GMIME_IS_MULTIPART(root)) {
    result.IsMultipart = true;
    result.Parts = DescribeParts(GMIME_MULTIPART(root));
  } else {
    result.Body = UndecodedBody(root);
  }
  return result;
}

}  // namespace korvant
