/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7 wire form. Printable ASCII passes
 * as itself, '&' becomes "&-", and each run of other characters is gathered as big-endian UTF-16
 * and written as "&", modified base64, "-". Encoding reads its input leniently: a byte that starts
 * no valid UTF-8 sequence is taken as Windows-1252. Decoding is strict and returns nothing for any
 * malformed run, and DisplayMailboxName then shows the wire text as it stands. QuotedString builds
 * an IMAP quoted string, refusing characters it cannot carry.
 */
#include "imap/mailbox_name.h"

#include <cstdint>
#include <vector>

#include "store/base64.h"

namespace korvant {

namespace {

// '&' is left out because it opens a shifted run.
bool IsDirect(uint32_t c) { return c >= 0x20 && c <= 0x7e && c != '&'; }

// The Unicode of the Windows-1252 bytes 0x80..0x9F (undefined ones map to themselves).
constexpr uint16_t kWindows1252High[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                           0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// One code point from UTF-8 at `pos`, or the byte as Windows-1252 when it starts no valid sequence.
uint32_t NextCodePoint(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  int length = 1;
  // Lead bytes 0xC0, 0xC1 and 0xF5 and above stay at length one, as does every continuation byte.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  // A sequence cut off by the end of the input falls back to its single lead byte.
  if (length > 1 && pos + length <= s.size()) {
    // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    uint32_t code = lead & (0x7F >> length);
    bool valid = true;
    for (int i = 1; i < length; ++i) {
      valid = valid && (byte(pos + i) & 0xC0) == 0x80;
      code = (code << 6) | (byte(pos + i) & 0x3F);
    }
    // Overlong forms, values above 0x10FFFF and surrogates are refused. For example, E0 80 80
    // decodes to 0, which is below 0x800, so 0xE0 is taken alone.
    const uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (valid && code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
      pos += length;
      return code;
    }
  }
  ++pos;
  // Bytes 0xA0..0xFF already equal their code points, so only 0x80..0x9F need the table.
  return lead >= 0x80 && lead < 0xA0 ? kWindows1252High[lead - 0x80] : lead;
}

void AppendUtf16(std::string& out, uint32_t code) {
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xFF);
  };
  if (code < 0x10000) {
    unit(code);
  } else {
    // For example, 0x1F600 becomes 0xF600, which splits into high 0xD83D and low 0xDE00.
    code -= 0x10000;
    unit(0xD800 + (code >> 10));
    unit(0xDC00 + (code & 0x3FF));
  }
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string ModifiedBase64(const std::string& utf16) {
  // The wire form drops the '=' padding and writes ',' for '/'.
  std::string encoded = EncodeBase64(utf16);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  for (char& c : encoded) {
    if (c == '/') c = ',';
  }
  return encoded;
}

bool IsModifiedBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == ',';
}

// The UTF-16 of one "&...-" run as UTF-8; nothing when it is not well formed.
std::optional<std::string> DecodeShiftedRun(std::string_view run) {
  // Four characters carry three bytes, so one character left over cannot make a whole byte.
  if (run.size() % 4 == 1) return std::nullopt;
  std::string standard(run);
  for (char& c : standard) {
    if (!IsModifiedBase64(c)) return std::nullopt;
    if (c == ',') c = '/';
  }
  while (standard.size() % 4 != 0) standard += '=';
  const std::optional<std::string> utf16 = DecodeBase64Strict(standard);
  // An odd byte count would leave half of a UTF-16 unit.
  if (!utf16 || utf16->size() % 2 != 0 || utf16->empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < utf16->size(); i += 2) {
    uint32_t unit = (static_cast<unsigned char>((*utf16)[i]) << 8) | static_cast<unsigned char>((*utf16)[i + 1]);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs a full low unit after it.
      if (i + 3 >= utf16->size()) return std::nullopt;
      const uint32_t low =
          (static_cast<unsigned char>((*utf16)[i + 2]) << 8) | static_cast<unsigned char>((*utf16)[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
    if (IsDirect(unit)) return std::nullopt;  // printable ASCII must not be shifted
    AppendUtf8(out, unit);
  }
  return out;
}

}  // namespace

std::string EncodeMailboxName(std::string_view utf8) {
  std::string out;
  std::string pending;  // UTF-16 of the characters not yet shifted out
  // Each run of non-direct characters becomes one shifted run. For example, "é" gives UTF-16 00
  // E9, which encodes as "AOk=", and this is written as "&AOk-".
  auto flush = [&] {
    if (pending.empty()) return;
    out += "&" + ModifiedBase64(pending) + "-";
    pending.clear();
  };
  for (size_t pos = 0; pos < utf8.size();) {
    const uint32_t code = NextCodePoint(utf8, pos);
    if (IsDirect(code)) {
      // Flushing first keeps the characters in their input order.
      flush();
      out += static_cast<char>(code);
    } else if (code == '&') {
      flush();
      out += "&-";
    } else {
      AppendUtf16(pending, code);
    }
  }
  flush();
  return out;
}

std::optional<std::string> DecodeMailboxName(std::string_view wire) {
  std::string out;
  for (size_t pos = 0; pos < wire.size();) {
    const char c = wire[pos];
    // A wire name may hold only printable ASCII.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
    if (c != '&') {
      out += c;
      ++pos;
      continue;
    }
    // The run ends at the next '-', which is not in the base64 alphabet.
    const size_t end = wire.find('-', pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == pos + 1) {
      out += '&';
    } else {
      const std::optional<std::string> run = DecodeShiftedRun(wire.substr(pos + 1, end - pos - 1));
      if (!run) return std::nullopt;
      out += *run;
    }
    pos = end + 1;
  }
  return out;
}

std::string DisplayMailboxName(std::string_view wire) {
  return DecodeMailboxName(wire).value_or(std::string(wire));
}

std::optional<std::string> QuotedString(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // A quoted string cannot carry CR, LF, NUL or non-ASCII bytes, so these return nothing.
    if (c == '\r' || c == '\n' || c == '\0' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace korvant
