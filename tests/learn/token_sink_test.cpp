// The sink's table grows while tokens come; whatever its size, it must keep each distinct
// token once, in order of first appearance, under the cap, with the store's hash.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "learn/token_sink.h"

namespace korvant {
namespace {

TEST(TokenSink, GrowingTableKeepsFirstAppearancesUnderTheCap) {
  std::mt19937 random(7);
  std::vector<std::string> stream;
  // Repeats mixed in, and around the sizes where the table doubles.
  for (int i = 0; i < 20000; ++i) {
    const bool repeat = !stream.empty() && random() % 3 == 0;
    stream.push_back(repeat ? stream[random() % stream.size()] : "w" + std::to_string(random() % 9000));
  }
  for (const size_t cap : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{3000}, size_t{50000}}) {
    std::vector<std::string> expected;
    std::set<std::string> seen;
    for (const std::string& token : stream) {
      if (expected.size() >= cap) break;
      if (seen.insert(token).second) expected.push_back(token);
    }
    std::vector<uint64_t> expectedHashes;
    for (const std::string& token : expected) expectedHashes.push_back(TokenHash(token));
    // A table made large at the start (even beyond the cap) must change nothing either.
    for (const size_t expectedTokens : {size_t{0}, size_t{200}, size_t{5000}, size_t{1} << 20}) {
      TokenSink texts(cap, /*keepText=*/true, expectedTokens);
      TokenSink hashes(cap, /*keepText=*/false, expectedTokens);
      for (const std::string& token : stream) {
        texts.Add("", token);
        hashes.Add(token);
      }
      EXPECT_EQ(texts.TakeTokens(), expected) << "cap " << cap << ", expected " << expectedTokens;
      EXPECT_EQ(hashes.TakeHashes(), expectedHashes) << "cap " << cap << ", expected " << expectedTokens;
    }
  }
}

// The learning database holds nothing but these hashes: a change of the function or of how
// it is built would turn every learned count into a stranger's.
TEST(TokenHash, StoredValuesNeverChange) {
  const std::pair<std::string, uint64_t> kStored[] = {
      {"", 0x2d06800538d394c2ull},
      {"free", 0x3ef7858b4a15c4d7ull},
      {"subject:free", 0x2e4827eedbc6e6c6ull},
      {"url:example.com", 0xf43682cf3f6a090eull},
      {"long:abcdefgh", 0x32f21569d60f8ce8ull},
      {"\xc3\xa9t\xc3\xa9", 0x4527085b35eb8255ull},
      {std::string(1000, 'a'), 0xb3e7af627147db7cull},
  };
  for (const auto& [token, hash] : kStored) EXPECT_EQ(TokenHash(token), hash) << token.substr(0, 20);
}

}  // namespace
}  // namespace korvant
