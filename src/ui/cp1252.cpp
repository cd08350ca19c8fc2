/*
 * Converts between Windows-1252 byte strings and QString, one character per byte. Bytes below 0x80
 * and from 0xA0 up map to the same code point, bytes 0x80..0x9F go through kHighControls, and
 * ByteOf reverses this with a linear search of that table. IsCp1252 and the validator reuse
 * ByteOf, so the validator accepts only characters that ToCp1252 stores without turning them into
 * '?'.
 */
#include "ui/cp1252.h"

#include <array>
#include <optional>

namespace korvant::ui {

namespace {
// Bytes 0x80..0x9F. The five bytes the code page leaves undefined keep their C1 code
// points so that any byte string survives a round trip.
constexpr std::array<char16_t, 32> kHighControls{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::optional<char> ByteOf(QChar c) {
  const char16_t unit = c.unicode();
  // These ranges map one-to-one to the same byte value.
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
  for (size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == unit) return static_cast<char>(0x80 + i);
  }
  return std::nullopt;
}
}  // namespace

QString FromCp1252(std::string_view bytes) {
  QString text;
  text.reserve(static_cast<qsizetype>(bytes.size()));
  for (char b : bytes) {
    const auto byte = static_cast<unsigned char>(b);
    text += (byte >= 0x80 && byte < 0xA0) ? QChar(kHighControls[byte - 0x80]) : QChar(byte);
  }
  return text;
}

std::string ToCp1252(const QString& text) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(text.size()));
  // Any character ByteOf cannot map becomes '?'.
  for (QChar c : text) bytes += ByteOf(c).value_or('?');
  return bytes;
}

bool IsCp1252(QChar c) { return ByteOf(c).has_value(); }

QValidator::State StorableTextValidator::validate(QString& input, int&) const {
  for (QChar c : input) {
    if (!IsCp1252(c)) return Invalid;
    // With noControls, code points below 32 and 127 are refused as well.
    if (noControls_ && (c.unicode() < 32 || c.unicode() == 127)) return Invalid;
  }
  return Acceptable;
}

}  // namespace korvant::ui
