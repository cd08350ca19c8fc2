#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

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

// The batched look-up fetches slots ahead of the one it reads: its answers must be Find's,
// in order, for tokens held, unseen ones, the zero hash and an empty table, also when the
// batch is shorter than the distance it fetches ahead.
TEST(TokenTable, BatchedLookUpAnswersAsFindInOrder) {
  std::mt19937_64 random(3);
  TokenTable empty;
  TokenTable table;
  std::vector<uint64_t> held;
  for (int i = 0; i < 5000; ++i) {
    held.push_back(random());
    table.FindOrAdd(held.back()) = {static_cast<uint32_t>(i + 1), static_cast<uint32_t>(2 * i + 1)};
  }
  table.FindOrAdd(0) = {7, 9};
  for (size_t length : {size_t{0}, size_t{1}, size_t{8}, size_t{9}, size_t{3000}}) {
    std::vector<uint64_t> asked;
    for (size_t i = 0; i < length; ++i)
      asked.push_back(i % 5 == 4 ? random() : i % 7 == 3 ? 0 : held[random() % held.size()]);
    for (const TokenTable* t : {&table, &empty}) {
      std::vector<TokenCounts> counts{{42, 43}};  // appended to, not replaced
      t->FindAll(asked, counts);
      ASSERT_EQ(counts.size(), asked.size() + 1);
      EXPECT_EQ(counts[0].spam, 42u);
      for (size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(counts[i + 1].spam, t->Find(asked[i]).spam) << i;
        EXPECT_EQ(counts[i + 1].ham, t->Find(asked[i]).ham) << i;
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
