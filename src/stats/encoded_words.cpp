/*
 * Scans a header value for RFC 2047 encoded words and splices their decoded bytes into the output,
 * copying all other text unchanged. WordAt checks the "=?charset?X?payload?=" frame at one
 * position, filters on the charset name and hands the payload to DecodeQ or DecodeB.
 * DecodeEncodedWords tries WordAt at each position and holds back the blanks after a decoded word
 * until it knows whether another word follows.
 */
#include "stats/encoded_words.h"

#include <optional>

#include "base/text.h"
#include "store/base64.h"

namespace korvant {

namespace {

struct EncodedWord {
  std::string decoded;
  size_t end;  // position after the closing "?="
};

// The -1 for a non-hex character lets DecodeQ leave a malformed "=" escape as written.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DecodeQ(std::string_view payload) {
  std::string out;
  for (size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < payload.size() && HexValue(payload[i + 1]) >= 0 && HexValue(payload[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(payload[i + 1]) * 16 + HexValue(payload[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

std::optional<std::string> DecodeB(std::string_view payload) {
  // Any character outside the Base64 alphabet makes the whole word stay as written.
  for (char c : payload) {
    if (!IsBase64Char(c)) return std::nullopt;
  }
  std::string padded(payload);
  // Pads to a multiple of four: 6 characters get (4-2)%4 = 2 "=", 8 characters get none.
  padded.append((4 - padded.size() % 4) % 4, '=');
  try {
    return DecodeBase64(padded);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool DecodableCharset(std::string_view charset) {
  return StartsWithCaseless(charset, "ISO") || StartsWithCaseless(charset, "WINDOWS");
}

// The encoded word that starts at `start` ("=?"), when it is one this program decodes.
std::optional<EncodedWord> WordAt(std::string_view text, size_t start) {
  if (text.compare(start, 2, "=?") != 0) return std::nullopt;
  const size_t charsetEnd = text.find('?', start + 2);
  // The charset's "?" must be followed by exactly one encoding letter and a second "?"; in
  // "=?ISO-8859-1?Q?a?=" the letter sits at charsetEnd+1.
  if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() || text[charsetEnd + 2] != '?')
    return std::nullopt;
  const size_t payloadStart = charsetEnd + 3;
  // The payload ends at the first "?=" after it and may be empty.
  const size_t payloadEnd = text.find("?=", payloadStart);
  if (payloadEnd == std::string_view::npos) return std::nullopt;
  if (!DecodableCharset(text.substr(start + 2, charsetEnd - start - 2))) return std::nullopt;
  const std::string_view payload = text.substr(payloadStart, payloadEnd - payloadStart);
  const char encoding = text[charsetEnd + 1];
  std::optional<std::string> decoded;
  if (encoding == 'Q' || encoding == 'q') decoded = DecodeQ(payload);
  if (encoding == 'B' || encoding == 'b') decoded = DecodeB(payload);
  // An encoding other than Q or B leaves decoded empty, so the frame is copied as plain text.
  if (!decoded) return std::nullopt;
  return EncodedWord{std::move(*decoded), payloadEnd + 2};
}

}  // namespace

std::string DecodeEncodedWords(std::string_view value) {
  std::string out;
  std::string blanksAfterWord;  // dropped when the next encoded word follows them
  bool afterWord = false;
  for (size_t i = 0; i < value.size();) {
    if (auto word = WordAt(value, i)) {
      out += word->decoded;
      blanksAfterWord.clear();
      afterWord = true;
      i = word->end;
      continue;
    }
    const char c = value[i++];
    // "=?ISO?Q?a?= =?ISO?Q?b?=" gives "ab", while "=?ISO?Q?a?= x" gives "a x": the held blanks are
    // written only once a plain character follows.
    if (afterWord && (c == ' ' || c == '\t')) {
      blanksAfterWord += c;
      continue;
    }
    out += blanksAfterWord;
    blanksAfterWord.clear();
    afterWord = false;
    out += c;
  }
  // Blanks after a final word are kept.
  return out + blanksAfterWord;
}

}  // namespace korvant
