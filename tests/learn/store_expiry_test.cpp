// The learning database over time: kept private, expired, replaced under a running
// filter, opened again after a failure, and read after an upgrade.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "learn/learner.h"
#include "temp_dir.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits, so file-type bits never spoil a comparison with 0600. A failed
// stat gives 0, which fails any expected mode instead of throwing.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The hash depends only on the number in "t<i>", so overlapping ranges share tokens. For example,
// Hashes(0, 5) is t0 to t4, and Hashes(0, 1) is t0 alone, the first of them.
std::vector<uint64_t> Hashes(int first, int count) {
  std::vector<uint64_t> hashes;
  for (int i = first; i < first + count; ++i) hashes.push_back(TokenHash("t" + std::to_string(i)));
  return hashes;
}

TEST(TokenStore, FileAndItsCompanionsAreTheOwnersAlone) {
  TempDir dir;
  // With umask 022, new files would be readable by group and others, so a 0600 result shows the
  // store sets the modes itself. The old mask is put back at the end.
  const ::mode_t old = ::umask(022);
  {
    TokenStore store(dir.File("L.DB"));
    store.Learn("d", Hashes(0, 3), MessageClass::Spam);
    // The empty suffix is the database itself. The other two are SQLite's write-ahead log and
    // shared-memory files, which exist in WAL mode while a connection is open, so the check runs
    // while store is still alive.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_TRUE(fs::exists(dir.File(std::string("L.DB") + suffix))) << suffix;
      EXPECT_EQ(ModeOf(dir.File(std::string("L.DB") + suffix)), 0600u) << suffix;
    }
  }
  // A file an earlier version left readable is closed down when opened.
  ::chmod(dir.File("L.DB").c_str(), 0644);
  TokenStore again(dir.File("L.DB"));
  EXPECT_EQ(ModeOf(dir.File("L.DB")), 0600u);
  ::umask(old);
}

TEST(TokenStore, ExpiryKeepsTheDatabaseBoundedAndForgettingStillWorks) {
  TempDir dir;
  ExpiryPolicy expiry;
  expiry.maxTokens = 1000;
  expiry.keptTokenLists = 10;
  TokenStore store(dir.File("L.DB"), expiry);
  // Each message: 5 shared tokens and 50 of its own.
  for (int m = 0; m < 100; ++m) {
    // Each message has 55 tokens, so 100 messages offer 5 + 100 × 50 = 5005 distinct tokens
    // against a cap of 1000. Expiry must drop most of the messages' own tokens, while the 5 shared
    // ones, seen in every message, stay.
    std::vector<uint64_t> hashes = Hashes(0, 5);
    const auto own = Hashes(1000 + m * 50, 50);
    hashes.insert(hashes.end(), own.begin(), own.end());
    // Odd m are spam, giving 50 spam and 50 ham, so the shared token t0 reaches a spam count of
    // 50.
    store.Learn("m" + std::to_string(m), hashes, m % 2 ? MessageClass::Spam : MessageClass::Ham);
  }
  EXPECT_LE(store.Totals().tokens, expiry.maxTokens);
  EXPECT_EQ(store.CountsOf(Hashes(0, 1))[0].spam, 50u);  // the common tokens survive
  // Expiry removes tokens but never message totals, so all 100 messages stay counted.
  EXPECT_EQ(store.Totals().spamMessages + store.Totals().hamMessages, 100u);

  store.Prune(/*compact=*/true);
  const StoreStatus status = store.Status();
  EXPECT_EQ(status.exactMessages, expiry.keptTokenLists);
  EXPECT_GT(status.lastLearned, 0);
  EXPECT_EQ(status.lastSource, LearnSource::Manual);

  // The newest message keeps its list and is forgotten exactly; the oldest lost it and is
  // forgotten by the tokens it has now. Both stay learned once until then.
  EXPECT_EQ(store.Learn("m99", {}, MessageClass::Spam), LearnResult::AlreadyKnown);
  // m99 is spam and among the 10 that keep a list. Forgetting it takes one from each of its
  // tokens, so t0 goes from 50 to 49.
  EXPECT_TRUE(store.Forget("m99"));
  EXPECT_EQ(store.CountsOf(Hashes(0, 1))[0].spam, 49u);
  // m1 lost its list, so the caller hands over the tokens to subtract. After both forgets, t0 and
  // the spam total each stand at 48.
  EXPECT_TRUE(store.Forget("m1", Hashes(0, 5)));
  EXPECT_EQ(store.CountsOf(Hashes(0, 1))[0].spam, 48u);
  EXPECT_EQ(store.Totals().spamMessages, 48u);
}

TEST(TokenStore, AutomaticLearningIsRecordedAsSuch) {
  TempDir dir;
  TokenStore store(dir.File("L.DB"));
  store.Learn("a", Hashes(0, 3), MessageClass::Ham, LearnSource::Automatic);
  store.Learn("b", Hashes(0, 3), MessageClass::Spam, LearnSource::Manual);
  store.Learn("c", Hashes(0, 3), MessageClass::Spam, LearnSource::Automatic);
  const StoreStatus status = store.Status();
  EXPECT_EQ(status.automaticHam, 1u);
  EXPECT_EQ(status.automaticSpam, 1u);
  // Automatic learning is counted per class, and lastSource follows the latest Learn call.
  EXPECT_EQ(status.lastSource, LearnSource::Automatic);
  // A release moves an automatically learned spam to ham exactly.
  EXPECT_EQ(store.Learn("c", Hashes(0, 3), MessageClass::Ham), LearnResult::Relearned);
  // Before the relearn, t0 had spam 2 (b, c) and ham 1 (a). Moving c gives spam 1 and ham 2, and c
  // no longer counts as automatic spam.
  EXPECT_EQ(store.CountsOf(Hashes(0, 1))[0].spam, 1u);
  EXPECT_EQ(store.CountsOf(Hashes(0, 1))[0].ham, 2u);
  EXPECT_EQ(store.Status().automaticSpam, 0u);
}

TEST(TokenStore, AFirstVersionDatabaseIsUpgradedWithItsCounts) {
  TempDir dir;
  const std::string path = dir.File("L.DB");
  // The user_version 1 schema has totals holding only the two class counts. It is written with the
  // sqlite3 tool, so the store meets it only when opening.
  const std::string v1 =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE totals(id INTEGER PRIMARY KEY CHECK(id = 1), spam INTEGER NOT NULL, ham INTEGER NOT NULL);"
      "INSERT INTO totals VALUES(1, 1, 0);"
      "CREATE TABLE tokens(hash INTEGER PRIMARY KEY, spam INTEGER NOT NULL, ham INTEGER NOT NULL, last_seen INTEGER NOT NULL);"
      "CREATE INDEX tokens_last_seen ON tokens(last_seen);"
      "INSERT INTO tokens VALUES(7, 1, 0, 19000);"
      "CREATE TABLE messages(digest TEXT PRIMARY KEY, class INTEGER NOT NULL, learned_day INTEGER NOT NULL,"
      " tokens BLOB NOT NULL) WITHOUT ROWID;"
      "INSERT INTO messages VALUES('old', 1, 19000, x'0700000000000000');"
      "PRAGMA user_version=1;";
  std::ofstream(path + ".sql") << v1;
  // std::system returns 0 only when the shell and the sqlite3 tool both succeed. The tool must be
  // on the path.
  ASSERT_EQ(std::system(("sqlite3 '" + path + "' < '" + path + ".sql'").c_str()), 0);
  TokenStore store(path);
  EXPECT_EQ(store.Totals().spamMessages, 1u);
  EXPECT_EQ(store.CountsOf({7})[0].spam, 1u);
  // The version 1 totals hold no time of last learning, so the upgraded value is 0.
  EXPECT_EQ(store.Status().lastLearned, 0);
  // Forgetting "old" must read the token list kept in the version 1 messages row.
  EXPECT_TRUE(store.Forget("old"));
  EXPECT_EQ(store.CountsOf({7})[0].spam, 0u);
}

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  LearnerHandle::Clock Get() {
    // The lambda captures this, so the FakeClock must outlive the handle. Each call reads now
    // afresh, so moving the clock is seen at once.
    return [this] { return now; };
  }
};

TEST(LearnerHandle, ABadFileIsTriedAgainAtMostOnceAMinuteAndLoggedOnce) {
  TempDir dir;
  const std::string path = dir.File("LEARNING.DB");
  // 5000 bytes of 'x' are no SQLite database, so opening fails.
  std::ofstream(path) << std::string(5000, 'x');
  FakeClock clock;
  LearnerHandle handle(path, {}, clock.Get());
  std::string news;
  EXPECT_EQ(handle.Get(news), nullptr);
  EXPECT_NE(news.find("Learning filter off"), std::string::npos) << news;
  news.clear();
  fs::remove(path);  // repaired: the next try creates a fresh one
  clock.now += std::chrono::seconds(30);
  // 30 s is under the minute: there is no retry, so there is no news.
  EXPECT_EQ(handle.Get(news), nullptr);  // not tried yet
  EXPECT_TRUE(news.empty()) << news;
  clock.now += std::chrono::seconds(31);
  // At 61 s the retry runs and creates a fresh database, because the bad file was removed.
  EXPECT_NE(handle.Get(news), nullptr);
  EXPECT_NE(news.find("on again"), std::string::npos) << news;
}

TEST(LearnerHandle, AFileReplacedWhileOpenIsOpenedAgain) {
  TempDir dir;
  const std::string path = dir.File("LEARNING.DB");
  FakeClock clock;
  LearnerHandle handle(path, {}, clock.Get());
  std::string news;
  const std::shared_ptr<Learner> first = handle.Get(news);
  ASSERT_NE(first, nullptr) << news;
  {
    TokenStore other(dir.File("other.db"));
    other.Learn("x", {TokenHash("x")}, MessageClass::Spam);
  }
  fs::rename(dir.File("other.db"), path);  // restored from a backup
  // Removing the first database's log and shared-memory files leaves only the renamed file's
  // contents at the path.
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  // Only 3 seconds pass, far less than the minute between retries after a failure, yet this Get
  // must notice the replacement.
  clock.now += std::chrono::seconds(3);
  const std::shared_ptr<Learner> second = handle.Get(news);
  ASSERT_NE(second, nullptr) << news;
  EXPECT_NE(second, first);
  EXPECT_NE(news.find("replaced or removed"), std::string::npos) << news;
  EXPECT_EQ(second->Totals().spamMessages, 1u);
  // The first Learner, held by its shared_ptr, still reads its own database, which has learned
  // nothing.
  EXPECT_EQ(first->Totals().spamMessages, 0u);  // still usable by whoever holds it
}

}  // namespace
}  // namespace korvant
