#include "base/byte_class_mask.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvant {
namespace {

// The AVX2 nibble look-up and the plain table loop must give the same bits for any class and
// any bytes: classes of a few bytes, of half the byte values, of every byte but one, and of
// bytes whose high nibble is 8-15 (the second row table); texts of every byte value, of
// bytes on a class's edges, and random. Without AVX2 only the plain loop is checked against
// the class itself.
TEST(ByteClassMask, WideAndPlainBitsAgreeWithTheClass) {
  std::mt19937 random(6406);
  std::vector<std::array<bool, 256>> classes(4);
  for (int b = 0; b < 256; ++b) {
    classes[0][b] = std::string_view("bcdfghjklmnpqrstvwxz").find(static_cast<char>(b)) != std::string_view::npos;
    classes[1][b] = b >= 0x80;
    classes[2][b] = b != 0x00 && b != 0xFF;
    classes[3][b] = b % 17 == 0;
  }
  for (int n = 0; n < 60; ++n) {
    std::array<bool, 256> drawn{};
    const unsigned density = 1 + random() % 8;
    for (bool& in : drawn) in = random() % 8 < density;
    classes.push_back(drawn);
  }
  std::vector<uint8_t> text(ByteClassMask::kBlock * 8);
  for (size_t i = 0; i < ByteClassMask::kBlock * 4; ++i) text[i] = static_cast<uint8_t>(i);
  for (size_t i = ByteClassMask::kBlock * 4; i < text.size(); ++i) text[i] = static_cast<uint8_t>(random());
  for (const std::array<bool, 256>& bytes : classes) {
    const ByteClassMask mask(bytes);
    for (size_t at = 0; at + ByteClassMask::kBlock <= text.size(); at += 7) {
      for (size_t count : {size_t{0}, size_t{1}, size_t{31}, size_t{33}, ByteClassMask::kBlock}) {
        uint64_t expected = 0;
        for (size_t i = 0; i < count; ++i) expected |= uint64_t{bytes[text[at + i]]} << i;
        ASSERT_EQ(mask.Plain(&text[at], count), expected) << "at " << at << ", " << count << " bytes";
        ASSERT_EQ(mask.Of(&text[at], count), expected) << "at " << at << ", " << count << " bytes";
      }
      if (ByteClassMask::WideAvailable()) {
        ASSERT_EQ(mask.Wide(&text[at]), mask.Plain(&text[at], ByteClassMask::kBlock)) << "at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace korvant
