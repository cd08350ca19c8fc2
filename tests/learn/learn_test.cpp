#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "learn/learner.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvant-learn-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string File(const std::string& name) const { return (fs::path(path) / name).string(); }
  std::string path;
};

MessageEvidence Body(const std::string& text) {
  MessageEvidence e;
  e.bodyText = text;
  return e;
}

bool Has(const std::vector<std::string>& tokens, const std::string& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// ---- Tokenizer -------------------------------------------------------------------------

TEST(Tokenizer, SourcesKeepTheirPrefixAndOwnHeadersAreLeftOut) {
  MessageEvidence e;
  e.subject = "Cheap PILLS";
  e.bodyText = "cheap pills, cheap!";
  e.indicators = {"Garbled text"};
  e.links = {"http://www.shop.example.co.uk/buy?x=1"};
  e.headerLines = {"X-Mailer: Foo Mailer 5", "X-KORVANT-Status: THIS MESSAGE IS NOT SPAM", "Received: from x",
                   " ([203.0.113.9])"};
  e.receivedHeaders = {"from relay ([198.51.100.7]) by mx"};
  const auto tokens = Tokenize(e);
  for (const char* expected : {"subject:cheap", "subject:pills", "cheap", "pills", "rule:Garbled text",
                               "url:www.shop.example.co.uk", "url:example.co.uk", "header:x-mailer", "x-mailer:mailer",
                               "relay-net:198.51"})
    EXPECT_TRUE(Has(tokens, expected)) << expected;
  EXPECT_FALSE(Has(tokens, "header:x-korvant-status"));
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "cheap"), 1);  // distinct tokens
}

TEST(Tokenizer, HostileInputIsBounded) {
  // A million distinct words and one endless word.
  std::string many;
  for (int i = 0; i < 1000000; ++i) many += "w" + std::to_string(i) + " ";
  const auto tokens = Tokenize(Body(many + std::string(100000, 'x')));
  EXPECT_EQ(tokens.size(), TokenLimits{}.maxTokens);
  // The learner reads the hashes: the same tokens, in the same order, under the same cap.
  std::vector<uint64_t> expected;
  for (const std::string& token : tokens) expected.push_back(TokenHash(token));
  EXPECT_EQ(TokenHashes(Body(many + std::string(100000, 'x'))), expected);

  const auto longWord = Tokenize(Body(std::string(5000, 'a') + " tiny ab"));
  EXPECT_TRUE(Has(longWord, "long:a:500"));
  EXPECT_TRUE(Has(longWord, "tiny"));
  EXPECT_FALSE(Has(longWord, "ab"));  // too short to mean anything
  for (const auto& t : longWord) EXPECT_LE(t.size(), 40u);

  std::string binary;
  for (unsigned i = 0; i < (1u << 20); ++i) binary += static_cast<char>(i * 7919u % 256u);
  EXPECT_LE(Tokenize(Body(binary)).size(), TokenLimits{}.maxTokens);
}

// ---- Classifier ------------------------------------------------------------------------

TEST(Classifier, TokenProbabilityShrinksTowardsUnsureWhenRare) {
  struct Case {
    TokenCounts counts;
    double low, high;
  } cases[] = {
      {{0, 0}, 0.5, 0.5},          // never seen
      {{1, 0}, 0.6, 0.9},          // once in spam: leaning, not certain
      {{50, 0}, 0.99, 1.0},        // often in spam only
      {{0, 50}, 0.0, 0.01},        // often in ham only
      {{10, 10}, 0.49, 0.51},      // both alike (equal class sizes)
  };
  for (const Case& c : cases) {
    const double f = TokenSpamProbability(c.counts, 100, 100);
    EXPECT_GE(f, c.low) << c.counts.spam << "/" << c.counts.ham;
    EXPECT_LE(f, c.high) << c.counts.spam << "/" << c.counts.ham;
  }
  // Ratios, not raw counts: 10 of 20 spam weighs as 100 of 200 ham.
  EXPECT_NEAR(TokenSpamProbability({10, 100}, 20, 200), 0.5, 0.01);
}

TEST(Classifier, ChiSquareCombining) {
  EXPECT_NEAR(ChiSquareTail(0, 10), 1.0, 1e-12);
  EXPECT_NEAR(ChiSquareTail(2, 2), std::exp(-1.0), 1e-12);  // two degrees: e^(-x/2)
  const std::vector<TokenCounts> spammy(20, TokenCounts{40, 0});
  const std::vector<TokenCounts> hammy(20, TokenCounts{0, 40});
  std::vector<TokenCounts> mixed(spammy);
  mixed.insert(mixed.end(), hammy.begin(), hammy.end());
  EXPECT_GT(SpamProbability(spammy, 50, 50), 0.99);
  EXPECT_LT(SpamProbability(hammy, 50, 50), 0.01);
  EXPECT_NEAR(SpamProbability(mixed, 50, 50), 0.5, 0.05);  // conflicting evidence stays unsure
  EXPECT_EQ(SpamProbability({}, 50, 50), 0.5);
}

// ---- Store -----------------------------------------------------------------------------

TEST(TokenStore, SameMessageCountsOnceMovesBetweenClassesAndIsForgottenExactly) {
  TempDir dir;
  TokenStore store(dir.File("L.DB"));
  const std::vector<uint64_t> hashes = {TokenHash("a"), TokenHash("b")};
  EXPECT_EQ(store.Learn("d1", hashes, MessageClass::Spam), LearnResult::Learned);
  EXPECT_EQ(store.Learn("d1", hashes, MessageClass::Spam), LearnResult::AlreadyKnown);
  EXPECT_EQ(store.Totals().spamMessages, 1u);
  EXPECT_EQ(store.CountsOf(hashes)[0].spam, 1u);

  EXPECT_EQ(store.Learn("d1", hashes, MessageClass::Ham), LearnResult::Relearned);
  EXPECT_EQ(store.Totals().spamMessages, 0u);
  EXPECT_EQ(store.Totals().hamMessages, 1u);
  EXPECT_EQ(store.CountsOf(hashes)[1].spam, 0u);
  EXPECT_EQ(store.CountsOf(hashes)[1].ham, 1u);

  EXPECT_TRUE(store.Forget("d1"));
  EXPECT_FALSE(store.Forget("d1"));
  EXPECT_EQ(store.Totals().hamMessages, 0u);
  EXPECT_EQ(store.Totals().tokens, 0u);
}

TEST(TokenStore, CountsSurviveReopeningAndAnotherWritersChangesArePickedUp) {
  TempDir dir;
  TokenStore reader(dir.File("L.DB"));
  {
    TokenStore writer(dir.File("L.DB"));  // as `korvant learn` beside a running daemon
    writer.Learn("d1", {TokenHash("x")}, MessageClass::Spam);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the reader looks again every 2 s
  EXPECT_EQ(reader.Totals().spamMessages, 1u);
  EXPECT_EQ(reader.CountsOf({TokenHash("x")})[0].spam, 1u);
  TokenStore reopened(dir.File("L.DB"));
  EXPECT_EQ(reopened.Totals().spamMessages, 1u);
}

TEST(TokenStore, RefusesFilesItCannotServeWithAClearReason) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;
  } cases[] = {
      {"text file", [](const std::string& p) { std::ofstream(p) << std::string(5000, 'x'); }, "not a learning database"},
      {"newer schema",
       [](const std::string& p) {
         { TokenStore store(p); }
         std::system(("sqlite3 '" + p + "' 'PRAGMA user_version=7'").c_str());
       },
       "newer version"},
      {"other database",
       [](const std::string& p) { std::system(("sqlite3 '" + p + "' 'CREATE TABLE t(x)'").c_str()); },
       "not a learning database"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(c.name);
    c.make(path);
    const auto before = fs::file_size(path);
    try {
      TokenStore store(path);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const LearnStoreError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(fs::file_size(path), before) << c.name << " was changed";
  }
}

TEST(Learner, SilentUntilEnoughOfBothClassesThenScoresManyReadersWhileLearning) {
  TempDir dir;
  LearnerOptions options;
  options.minSpamMessages = options.minHamMessages = 3;
  Learner learner(dir.File("L.DB"), options);
  auto spam = [](int i) { return Body("viagra casino winner prize " + std::to_string(i) + "xyz"); };
  auto ham = [](int i) { return Body("meeting agenda minutes project " + std::to_string(i) + "abc"); };
  for (int i = 0; i < 3; ++i) learner.Learn("s" + std::to_string(i), spam(i), MessageClass::Spam);
  for (int i = 0; i < 2; ++i) learner.Learn("h" + std::to_string(i), ham(i), MessageClass::Ham);
  EXPECT_FALSE(learner.SpamProbability(spam(9)).has_value());
  learner.Learn("h2", ham(2), MessageClass::Ham);
  EXPECT_GT(*learner.SpamProbability(spam(9)), 0.9);
  EXPECT_LT(*learner.SpamProbability(ham(9)), 0.1);

  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 7; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        if (*learner.SpamProbability(spam(9)) < 0.9) ++wrong;
      }
    });
  }
  for (int i = 10; i < 60; ++i) learner.Learn("s" + std::to_string(i), spam(i), MessageClass::Spam);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(learner.Totals().spamMessages, 53u);
}

TEST(MessageDigest, IgnoresOurHeadersTheSubjectAndTheFinalDot) {
  const std::string original = "From: a@b\r\nSubject: Hi\r\n\r\nbody\r\n";
  const std::string stored =
      "X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM (INDEX=5.00)\r\nX-KORVANT-Indicator: x\r\n"
      "From: a@b\r\nSubject: [SPAM !!!] \"Hi\"\r\n\r\nbody\r\n.\r\n";
  EXPECT_EQ(MessageDigest(original), MessageDigest(stored));
  EXPECT_NE(MessageDigest(original), MessageDigest("From: a@b\r\nSubject: Hi\r\n\r\nbody!\r\n"));
}

}  // namespace
}  // namespace korvant
