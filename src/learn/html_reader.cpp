#include "learn/html_reader.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.h"

namespace korvant {

namespace {

constexpr size_t kMaxTagName = 16;
constexpr size_t kMaxReference = 12;  // "&thetasym;" is the longest name; "&#x10FFFF;" the longest number

constexpr std::array<std::string_view, 17> kInlineElements = {"a",    "abbr", "b",     "big", "em",  "font",
                                                              "i",    "s",    "small", "span", "strike", "strong",
                                                              "sub",  "sup",  "tt",    "u",    "wbr"};

void AppendUtf8(std::string& out, uint32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point of "&name;", "&#123;" or "&#x7b;" at `at`, and where it ends; 0 when
// there is none (the "&" is then text).
uint32_t Reference(std::string_view html, size_t at, size_t& end) {
  const size_t semicolon = html.substr(0, at + kMaxReference + 1).find(';', at + 1);
  if (semicolon == std::string_view::npos || semicolon == at + 1) return 0;
  const std::string name(html.substr(at + 1, semicolon - at - 1));
  end = semicolon + 1;
  if (name[0] != '#') {
    const htmlEntityDesc* entity = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()));
    return entity ? entity->value : 0;
  }
  const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
  uint32_t value = 0;
  for (size_t i = hex ? 2 : 1; i < name.size(); ++i) {
    const char c = AsciiLower(name[i]);
    const int digit = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    value = std::min<uint32_t>(value * (hex ? 16 : 10) + static_cast<uint32_t>(digit), 0x110000);
  }
  return value;
}

// The end of the element whose content is never shown: after its closing tag, or the
// whole rest when it has none.
size_t SkipHidden(std::string_view html, size_t from, std::string_view name) {
  for (size_t close = html.find("</", from); close != std::string_view::npos; close = html.find("</", close + 2)) {
    std::string_view candidate = html.substr(close + 2, name.size());
    if (candidate.size() == name.size() &&
        std::equal(candidate.begin(), candidate.end(), name.begin(), [](char a, char b) { return AsciiLower(a) == b; })) {
      const size_t end = html.find('>', close);
      return end == std::string_view::npos ? html.size() : end + 1;
    }
  }
  return html.size();
}

// A name of up to eight bytes as one number. Tag names hold letters and digits only, never
// a zero byte, so two names are the same exactly when their numbers are.
constexpr uint64_t PackedName(std::string_view name) {
  uint64_t packed = 0;
  for (size_t i = 0; i < name.size(); ++i) packed |= static_cast<uint64_t>(static_cast<unsigned char>(name[i])) << (8 * i);
  return packed;
}

constexpr std::array<uint64_t, kInlineElements.size()> kPackedInlineElements = [] {
  std::array<uint64_t, kInlineElements.size()> packed{};
  for (size_t i = 0; i < kInlineElements.size(); ++i) packed[i] = PackedName(kInlineElements[i]);
  return packed;
}();

// Numbers compared, not bytes: this runs for every tag, and a library compare call per
// element cost more than the comparison.
bool IsInlineElement(std::string_view name) {
  if (name.size() > sizeof(uint64_t)) return false;  // longer than any of them
  const uint64_t packed = PackedName(name);
  return std::find(kPackedInlineElements.begin(), kPackedInlineElements.end(), packed) != kPackedInlineElements.end();
}

// Where the next `byte` is at or after a position, searched again only once reading passed
// it: text runs end at the nearer of two bytes, and a search for both at once goes byte by
// byte.
class NextByte {
 public:
  NextByte(std::string_view text, char byte) : text_(text), byte_(byte), at_(Find(0)) {}
  size_t From(size_t pos) {
    if (at_ < pos) at_ = Find(pos);
    return at_;
  }

 private:
  size_t Find(size_t pos) const { return std::min(text_.find(byte_, pos), text_.size()); }

  std::string_view text_;
  char byte_;
  size_t at_;
};

}  // namespace

std::string HtmlVisibleText(std::string_view html, const std::function<void(std::string_view)>& tag) {
  std::string text;
  text.reserve(html.size());
  NextByte nextMarkup(html, '<');
  NextByte nextReference(html, '&');
  char name[kMaxTagName];
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '&') {
      size_t end = i + 1;
      if (const uint32_t value = Reference(html, i, end)) {
        AppendUtf8(text, value);
        i = end;
      } else {
        text += c;
        ++i;
      }
      continue;
    }
    if (c != '<') {
      // The text up to the next markup or reference, in one piece.
      const size_t end = std::min(nextMarkup.From(i), nextReference.From(i));
      text.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    if (i + 1 < html.size() && html[i + 1] == '!' && html.substr(i, 4) == "<!--") {
      const size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    size_t at = i + 1;
    const bool closing = at < html.size() && html[at] == '/';
    if (closing) ++at;
    size_t length = 0;
    while (at < html.size() && IsAsciiLetterOrDigit(html[at]) && length < kMaxTagName) name[length++] = AsciiLower(html[at++]);
    const std::string_view tagName(name, length);
    if (tagName.empty() && !closing && (at >= html.size() || (html[at] != '!' && html[at] != '?'))) {
      text += c;  // "a < b" is text
      ++i;
      continue;
    }
    const size_t end = html.find('>', at);
    i = end == std::string_view::npos ? html.size() : end + 1;
    if (!closing && !tagName.empty() && tag) tag(tagName);
    if (!closing && (tagName == "style" || tagName == "script")) i = SkipHidden(html, i, tagName);
    if (!IsInlineElement(tagName)) text += ' ';
  }
  return text;
}

}  // namespace korvant
