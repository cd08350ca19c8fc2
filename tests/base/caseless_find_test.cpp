#include "base/caseless_find.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace korvant {
namespace {

// The place every caseless search must report: the first from `from` on where each byte of
// `text` is `wanted`'s letter in either case or its other byte itself.
size_t FirstPlaceByteByByte(std::string_view text, size_t from, std::string_view wanted) {
  const auto same = [](char t, char w) {
    return t == w || (w >= 'a' && w <= 'z' && t == static_cast<char>(w - 'a' + 'A'));
  };
  for (size_t at = from; at + wanted.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < wanted.size() && same(text[at + i], wanted[i])) ++i;
    if (i == wanted.size()) return at;
  }
  return std::string_view::npos;
}

// Texts built from the wanted text's own bytes in both cases, its near misses (first and last
// byte right, a middle one wrong), bytes one case bit away from a non-letter ("[" and "{",
// "@" and "`"), bytes above 0x7F that fold among themselves, and the wanted text placed at
// 32-byte block edges and at the very end; every offset of some of them.
TEST(CaselessFind, BothWaysFindTheFirstPlaceInEitherCase) {
  std::mt19937 random(2040);
  const std::string wantedTexts[] = {"multi", "part", "ab", "x", "[if", "end pgp signature", "@a{", "name.zip"};
  for (int round = 0; round < 1500; ++round) {
    const std::string& wanted = wantedTexts[random() % std::size(wantedTexts)];
    const std::string noise = wanted + "{[`@\xc4\xe4 \r\n" + char(wanted[0] ^ 0x20) + char(wanted.back() ^ 0x20);
    std::string text(random() % 200, ' ');
    for (char& c : text) c = noise[random() % noise.size()];
    for (int n = random() % 4; n > 0 && text.size() >= wanted.size(); --n) {
      const size_t at = random() % 3 ? random() % (text.size() - wanted.size() + 1)
                                     : std::min<size_t>(32 * (random() % 7) + random() % 3, text.size() - wanted.size());
      for (size_t i = 0; i < wanted.size(); ++i) {
        const bool upper = random() % 2 && wanted[i] >= 'a' && wanted[i] <= 'z';
        text[at + i] = upper ? static_cast<char>(wanted[i] - 'a' + 'A') : wanted[i];
      }
      if (wanted.size() > 2 && random() % 3 == 0) text[at + 1 + random() % (wanted.size() - 2)] = '#';
    }
    const size_t anchor = random() % wanted.size();
    for (size_t from : {size_t{0}, size_t{1}, text.size() / 3, text.size() - std::min(text.size(), wanted.size()),
                        text.size(), text.size() + 1}) {
      const size_t expected = FirstPlaceByteByByte(text, std::min(from, text.size() + 1), wanted);
      const std::string where = "\"" + wanted + "\" in \"" + text + "\" from " + std::to_string(from);
      ASSERT_EQ(FindCaselessTextByAnchor(text, from, wanted, anchor), expected) << where;
      if (CaselessTextByEndsAvailable()) {
        ASSERT_EQ(FindCaselessTextByEnds(text, from, wanted, anchor), expected) << where;
      }
      ASSERT_EQ(FindCaselessText(text, from, wanted, anchor), expected) << where;
    }
  }
}

}  // namespace
}  // namespace korvant
