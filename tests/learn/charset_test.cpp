#include "learn/charset.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace korvant {
namespace {

// A character at a time, as ICU reads it: what the block-skipping check must agree with.
bool ValidUtf8ByCharacters(const std::string& bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Long ASCII runs (whole blocks and parts of them) with characters of two to four bytes,
// broken sequences and stray bytes put anywhere, block edges included.
TEST(Charset, Utf8CheckAgreesWithACharacterWalk) {
  const std::string pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xe2\x82", "\x80",
                                "\xff",     "\xed\xa0\x80", "\xc0\xaf",         "a",    "\r\n"};
  std::mt19937 random(7);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) {
      text.append(random() % 150, 'x');
      text += pieces[random() % std::size(pieces)];
    }
    text.append(random() % 130, 'y');
    ASSERT_EQ(IsValidUtf8(text), ValidUtf8ByCharacters(text)) << testing::PrintToString(text);
  }
}

TEST(Charset, TextBecomesUtf8) {
  struct Row {
    std::string bytes;
    const char* charset;
    std::string utf8;
  } rows[] = {
      {std::string(200, 'a') + "\r\n", "iso-8859-2", std::string(200, 'a') + "\r\n"},  // ASCII as it stands
      {std::string(100, 'a') + "caf\xc3\xa9", "iso-8859-1", std::string(100, 'a') + "caf\xc3\xa9"},  // UTF-8 under a Western label
      {std::string(100, 'a') + "caf\xe9 \x80", "", std::string(100, 'a') + "caf\xc3\xa9 \xe2\x82\xac"},  // else code page 1252
      {"\xb1", "iso-8859-2", "\xc4\x85"},  // a declared set that reads the bytes
      {"\xc3\xa9", "no-such-set", "\xc3\xa9"},
  };
  for (const Row& row : rows) EXPECT_EQ(TextToUtf8(row.bytes, row.charset), row.utf8) << testing::PrintToString(row.bytes);
}

// The whole text through one ICU converter: what reading code page 1252 byte by byte
// must give.
std::string Windows1252ThroughIcu(const std::string& bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open("windows-1252", &status), ucnv_close);
  std::vector<UChar> units(bytes.size() * 2 + 16);
  const int32_t length = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  std::string out(static_cast<size_t>(length) * 3, '\0');
  int32_t written = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), length, 0xFFFD, nullptr,
                     &status);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<size_t>(written));
  return out;
}

// Every byte value, the five 1252 leaves unmapped and NUL among them, alone, in runs and
// between ASCII runs; a text that happens to be UTF-8 is left out (it stays as it is).
TEST(Charset, CodePage1252ByteByByteAgreesWithIcu) {
  std::string everyByte;
  for (int value = 0; value < 256; ++value) everyByte += static_cast<char>(value);
  std::vector<std::string> texts = {everyByte, "\x81\x8d\x8f\x90\x9d", std::string("a\0\xff", 3), "\x80"};
  std::mt19937 random(1252);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      text.append(random() % 90, static_cast<char>('a' + random() % 26));
      text.append(1 + random() % 3, static_cast<char>(0x80 + random() % 128));
    }
    text.append(random() % 70, 'z');
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    if (IsValidUtf8(text)) continue;
    for (const char* label : {"", "windows-1252", "ISO-8859-1", "utf-8"})
      ASSERT_EQ(TextToUtf8(text, label), Windows1252ThroughIcu(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace korvant
