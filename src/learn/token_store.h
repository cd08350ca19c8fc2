// The learned counts in an SQLite file: tokens (as 64-bit hashes) with their spam and
// ham counts and the day they were last seen, and one row per learned message so the
// same message counts once and can be forgotten exactly.
//
// Filter threads read a copy of the counts held in memory; one writer at a time changes
// file and copy together. A change made by another process (korvant learn while the
// daemon runs) is picked up at the next read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "learn/classifier.h"

struct sqlite3;

namespace korvant {

// A database that cannot be used, with the reason in words for the log.
class LearnStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class MessageClass : int { Ham = 0, Spam = 1 };

enum class LearnResult {
  Learned,      // new to the database
  Relearned,    // was known as the other class and moved
  AlreadyKnown, // known as this class already: nothing changed
};

struct StoreTotals {
  uint32_t spamMessages = 0;
  uint32_t hamMessages = 0;
  uint64_t tokens = 0;
};

class TokenStore {
 public:
  static constexpr int kSchemaVersion = 1;

  // Opens or creates the file; throws LearnStoreError when it is no database of ours
  // or was written by a newer version.
  explicit TokenStore(const std::string& path);
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  StoreTotals Totals();
  // Counts of each hash, in order; unseen ones are zero.
  std::vector<TokenCounts> CountsOf(const std::vector<uint64_t>& hashes);

  LearnResult Learn(const std::string& digest, const std::vector<uint64_t>& hashes, MessageClass cls);
  // False when the message was never learned.
  bool Forget(const std::string& digest);
  // The class a message was learned as, if it was.
  std::optional<MessageClass> KnownAs(const std::string& digest);

  const std::string& Path() const { return path_; }

 private:
  struct Known {
    MessageClass cls;
    std::vector<uint64_t> hashes;
  };

  void CreateSchema();
  void CheckSchema();
  void ReloadIfChangedElsewhere();
  void LoadCounts();
  int64_t DataVersion();
  std::optional<Known> LookUp(const std::string& digest);
  void ApplyCounts(const std::vector<uint64_t>& hashes, MessageClass cls, int delta, int64_t day);
  void AdjustMemory(const std::vector<uint64_t>& hashes, MessageClass cls, int delta);
  void Exec(const char* sql);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::mutex writer_;           // one learner at a time, and the connection is used under it
  std::shared_mutex countsLock_;
  std::unordered_map<uint64_t, TokenCounts> counts_;
  StoreTotals totals_;
  int64_t dataVersion_ = -1;
  std::atomic<int64_t> lastCheckMs_{0};
};

// Stable across runs and builds: the hash is what the file stores.
uint64_t TokenHash(std::string_view token);

}  // namespace korvant
