#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "learn/token_table.h"

namespace korvant {
namespace {

// Learning and forgetting in any order leaves the table answering as a plain map does:
// the backward shift on erasing must never cut a probe sequence off.
TEST(TokenTable, AnswersAsAMapThroughLearningAndForgetting) {
  struct Case {
    const char* name;
    uint64_t keySpace;  // few keys: the same ones come and go; many: the table grows
    int operations;
  };
  const Case cases[] = {{"churn over few tokens", 200, 20000}, {"growing", uint64_t{1} << 40, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(7);
    TokenTable table;
    std::unordered_map<uint64_t, TokenCounts> expected;
    for (int i = 0; i < c.operations; ++i) {
      // Hash 0 is the table's free mark: it must be a token like any other.
      const uint64_t hash = i % 97 == 0 ? 0 : random() % c.keySpace * 0x100000001b3ull;
      if (random() % 3 == 0) {
        table.Erase(hash);
        expected.erase(hash);
      } else {
        TokenCounts& counts = table.FindOrAdd(hash);
        ++counts.spam;
        ++expected[hash].spam;
      }
    }
    ASSERT_EQ(table.Size(), expected.size());
    for (const auto& [hash, counts] : expected) ASSERT_EQ(table.Find(hash).spam, counts.spam) << hash;
    for (int i = 0; i < 1000; ++i) {
      const uint64_t unseen = random() | 1;
      if (!expected.count(unseen)) {
        EXPECT_EQ(table.Find(unseen).spam + table.Find(unseen).ham, 0u);
      }
    }
  }
}

// The most tokens expiry keeps must stay a few megabytes in every filtering process.
TEST(TokenTable, ThreeHundredThousandTokensTakeAtMostEightMebibytes) {
  TokenTable table;
  std::mt19937_64 random(1);
  for (int i = 0; i < 300000; ++i) table.FindOrAdd(random()).ham = 1;
  EXPECT_EQ(table.Size(), 300000u);
  EXPECT_LE(table.MemoryBytes(), size_t{8} << 20);
  TokenTable reserved;
  reserved.Reserve(300000);
  EXPECT_LE(reserved.MemoryBytes(), size_t{8} << 20);
}

}  // namespace
}  // namespace korvant
