#include "learn/readable_message.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "learn/gmime_support.h"

namespace korvant {
namespace {

// The reader unfolds header values itself; GMime's own unfolding is what it must give, on
// values of blanks, breaks, control bytes, 8-bit bytes and long folded runs alike.
TEST(ReadableMessage, UnfoldsHeaderValuesAsGMimeDoes) {
  InitMimeLibrary();
  const char alphabet[] = {'a', ' ', '\t', '\r', '\n', '\x0b', '\x0c', '\x01', '\x80', '\xff', '=', '?', ';'};
  std::mt19937 random(9);
  for (int round = 0; round < 20000; ++round) {
    std::string value;
    const bool longValue = round % 10 == 0;
    const int length = static_cast<int>(random() % (longValue ? 600 : 24));
    for (int i = 0; i < length; ++i)
      value += longValue && random() % 30 != 0 ? 'x' : alphabet[random() % sizeof alphabet];
    char* expected = g_mime_utils_header_unfold(value.c_str());
    const std::string unfolded = UnfoldedHeaderValue(value);
    EXPECT_EQ(unfolded, expected) << testing::PrintToString(value);
    g_free(expected);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace korvant
