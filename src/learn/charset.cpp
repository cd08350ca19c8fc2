#include "learn/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"

namespace korvant {

namespace {

struct ConverterClose {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// The high bits of a fixed-size block are gathered by one OR (a loop of a constant count the
// compiler turns into vector instructions): most parts are ASCII and are read whole.
constexpr size_t kAsciiBlock = 64;

bool IsAsciiBlock(const unsigned char* bytes) {
  unsigned char any = 0;
  for (size_t k = 0; k < kAsciiBlock; ++k) any |= bytes[k];
  return (any & 0x80) == 0;
}

// Where the run of whole ASCII blocks from `from` ends.
size_t SkipAsciiBlocks(const unsigned char* bytes, size_t size, size_t from) {
  while (from + kAsciiBlock <= size && IsAsciiBlock(bytes + from)) from += kAsciiBlock;
  return from;
}

bool IsAscii(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = SkipAsciiBlocks(data, bytes.size(), 0); i < bytes.size(); ++i)
    if (data[i] >= 0x80) return false;
  return true;
}

// Labels of the Western single-byte sets that mailers write for whatever they send; code
// page 1252 reads each of them (it is what they mean in practice).
bool IsWesternLabel(std::string_view label) {
  static constexpr std::array<std::string_view, 8> kLabels = {"us-ascii", "ascii",      "iso-8859-1", "iso8859-1",
                                                              "latin1",   "iso_8859-1", "windows-1252", "cp1252"};
  return std::any_of(kLabels.begin(), kLabels.end(), [&](std::string_view l) { return EqualsCaseless(label, l); });
}

bool IsUtf8Label(std::string_view label) { return EqualsCaseless(label, "utf-8") || EqualsCaseless(label, "utf8"); }

std::string Utf16ToUtf8(const std::vector<UChar>& units, int32_t length) {
  std::string out(static_cast<size_t>(length) * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t written = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), length, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(written));
  return out;
}

// Nothing when the set is unknown or, with `strict`, when a byte sequence does not belong to it.
std::optional<std::string> Convert(std::string_view bytes, const std::string& charset, bool strict) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(charset.c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  if (strict) {
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
  }
  // A byte gives at most two UTF-16 units in every set ICU reads.
  std::vector<UChar> units(bytes.size() * 2 + 16);
  const int32_t length = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return Utf16ToUtf8(units, length);
}

std::string Windows1252ByConverter(std::string_view bytes) {
  return Convert(bytes, "windows-1252", false).value_or("");
}

// ICU reads code page 1252 a byte at a time, each byte alone (a single-byte set keeps no
// state, and a byte it cannot map gets its substitute on its own), so the UTF-8 of a text
// is the UTF-8 of its bytes one after another: asked of ICU once per byte value, not once
// per text through a converter opened for it. Empty when ICU is not sure to read it so.
struct ByteTable {
  std::array<std::string, 256> utf8;
  bool usable = false;
};

const ByteTable& Windows1252Table() {
  static const ByteTable table = [] {
    ByteTable made;
    UErrorCode status = U_ZERO_ERROR;
    const Converter converter(ucnv_open("windows-1252", &status));
    if (U_FAILURE(status) || !converter || ucnv_getType(converter.get()) != UCNV_SBCS) return made;
    for (int value = 0; value < 256; ++value) {
      const char byte = static_cast<char>(value);
      std::optional<std::string> text = Convert(std::string_view(&byte, 1), "windows-1252", false);
      if (!text || text->empty()) return made;
      if (value < 0x80 && *text != std::string(1, byte)) return made;  // ASCII is copied in runs
      made.utf8[static_cast<size_t>(value)] = std::move(*text);
    }
    made.usable = true;
    return made;
  }();
  return table;
}

std::string Windows1252(std::string_view bytes) {
  const ByteTable& table = Windows1252Table();
  // ICU counts in 32 bits: a text too long for them is its to refuse, as before.
  constexpr size_t kConverterLimit = 0x7FFFFFFF / 3;
  if (!table.usable || bytes.size() > kConverterLimit) return Windows1252ByConverter(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    if (data[i] >= 0x80) {
      out += table.utf8[data[i++]];
      continue;
    }
    size_t end = SkipAsciiBlocks(data, bytes.size(), i);
    while (end < bytes.size() && data[end] < 0x80) ++end;
    out.append(bytes, i, end - i);
    i = end;
  }
  return out;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    if (s[i] < 0x80) {  // an ASCII byte is a character of its own: skip whole blocks of them
      i = static_cast<int32_t>(SkipAsciiBlocks(s, bytes.size(), static_cast<size_t>(i)));
      if (i == length) break;
    }
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string TextToUtf8(std::string bytes, std::string_view declaredCharset) {
  if (IsAscii(bytes)) return bytes;
  const std::string label = Trim(declaredCharset);
  // UTF-8 sent under a Western label is common, and Western text that happens to be
  // well-formed UTF-8 is not.
  if ((label.empty() || IsUtf8Label(label) || IsWesternLabel(label)) && IsValidUtf8(bytes)) return bytes;
  if (label.empty() || IsUtf8Label(label) || IsWesternLabel(label)) return Windows1252(bytes);
  if (std::optional<std::string> text = Convert(bytes, label, true)) return *text;
  if (IsValidUtf8(bytes)) return bytes;
  return Windows1252(bytes);
}

}  // namespace korvant
