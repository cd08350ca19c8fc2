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

bool IsAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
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

std::string Windows1252(std::string_view bytes) { return Convert(bytes, "windows-1252", false).value_or(""); }

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string TextToUtf8(std::string_view bytes, std::string_view declaredCharset) {
  if (IsAscii(bytes)) return std::string(bytes);
  const std::string label = Trim(declaredCharset);
  // UTF-8 sent under a Western label is common, and Western text that happens to be
  // well-formed UTF-8 is not.
  if ((label.empty() || IsUtf8Label(label) || IsWesternLabel(label)) && IsValidUtf8(bytes)) return std::string(bytes);
  if (label.empty() || IsUtf8Label(label) || IsWesternLabel(label)) return Windows1252(bytes);
  if (std::optional<std::string> text = Convert(bytes, label, true)) return *text;
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return Windows1252(bytes);
}

}  // namespace korvant
