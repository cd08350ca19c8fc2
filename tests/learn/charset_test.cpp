#include "learn/charset.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <random>
#include <string>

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

}  // namespace
}  // namespace korvant
