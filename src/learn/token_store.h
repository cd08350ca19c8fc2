// The learned counts in an SQLite file: tokens (as 64-bit hashes) with their spam and
// ham counts and the day they were last learned, and one row per learned message so the
// same message counts once and can be forgotten exactly.
//
// Filter threads read a copy of the counts held in memory; one writer at a time changes
// file and copy together. A change made by another process (korvant learn while the
// daemon runs) is picked up at the next read.
//
// The file holds what the user's mail says, so it and its -wal and -shm files are the
// owner's alone (0600).
#pragma once

#include <sys/types.h>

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
#include "learn/token_hash.h"
#include "learn/token_table.h"
#include "learn/weighting.h"

struct sqlite3;

namespace korvant {

// A database that cannot be used, with the reason in words for the log. `fileBroken`:
// the file itself failed (damaged, unreadable, gone), not just one request.
class LearnStoreError : public std::runtime_error {
 public:
  explicit LearnStoreError(const std::string& what, bool fileBroken = false)
      : std::runtime_error(what), fileBroken_(fileBroken) {}
  bool FileBroken() const { return fileBroken_; }

 private:
  bool fileBroken_;
};

enum class MessageClass : int { Ham = 0, Spam = 1 };

// Who decided the class: the user (korvant learn, a release, a move in the mail client)
// or the filter by itself.
enum class LearnSource : int { Manual = 0, Automatic = 1 };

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

struct StoreStatus {
  StoreTotals totals;
  uint64_t automaticSpam = 0;     // of the learned messages, those the filter learned by itself
  uint64_t automaticHam = 0;
  uint64_t exactMessages = 0;     // messages whose token list is kept, so forgetting them is exact
  uint64_t fileBytes = 0;         // the file with its write-ahead log
  int64_t lastLearned = 0;        // seconds since 1970; 0: never (or before this was recorded)
  std::optional<LearnSource> lastSource;
};

// What expiry keeps. Tokens learned once long ago carry almost no evidence and are most of
// a database; token lists are needed only to forget a message exactly.
struct ExpiryPolicy {
  uint64_t maxTokens = 300000;      // past this, the rarest, then oldest, go until 80 % are left
  uint64_t keptTokenLists = 5000;   // the newest learned messages keep their token lists
  int64_t staleDays = 90;           // a token not learned for this long...
  uint32_t staleMaxMessages = 2;    // ...and seen in at most this many messages is dropped
};

// One labelled message as the weighting is fitted on.
struct TrainingRow {
  MessageClass cls = MessageClass::Ham;
  WeightInputs inputs;
  std::optional<double> learnerBefore;
  std::optional<std::vector<uint64_t>> tokens;
};

struct WeightingStatus {
  uint64_t inputsSpam = 0;  // labelled messages whose inputs are stored
  uint64_t inputsHam = 0;
  bool fitted = false;
  int64_t fittedAt = 0;     // seconds since 1970
  uint32_t fittedSpam = 0;
  uint32_t fittedHam = 0;
  uint32_t printedWrong = 0;
  std::string problem;      // why the weights could not be read; empty when they could
  std::shared_ptr<const WeightModel> model;
};

struct PruneReport {
  uint64_t tokensRemoved = 0;
  uint64_t tokenListsDropped = 0;
  uint64_t correspondentRowsRemoved = 0;  // correspondents and sent Message-IDs
};

class TokenStore {
 public:
  // 1: the first release; 2 adds when and how a message was learned, and kept token lists;
  // 3 adds the learned weighting: each labelled message's rule inputs and the fitted weights;
  // 4 adds known correspondents (correspondents.h).
  static constexpr int kSchemaVersion = 4;

  // Opens or creates the file; throws LearnStoreError when it is no database of ours
  // or was written by a newer version.
  explicit TokenStore(const std::string& path, ExpiryPolicy expiry = {});
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  StoreTotals Totals();
  StoreStatus Status();
  // Counts of each hash, in order; unseen ones are zero.
  std::vector<TokenCounts> CountsOf(const std::vector<uint64_t>& hashes);

  // `hashes` are the message's tokens now. When the message was learned before as the other
  // class and its own list is no longer kept, they stand in for it.
  LearnResult Learn(const std::string& digest, const std::vector<uint64_t>& hashes, MessageClass cls,
                    LearnSource source = LearnSource::Manual);
  // False when the message was never learned. `hashes` stand in for a list no longer kept.
  bool Forget(const std::string& digest, const std::vector<uint64_t>& hashes = {});
  // The class a message was learned as, if it was.
  std::optional<MessageClass> KnownAs(const std::string& digest);

  // Applies the expiry policy now; Learn does it by itself once a day and when the limits
  // are passed. `compact` also gives the freed space back to the file system.
  PruneReport Prune(bool compact = false);

  // ---- Learned weighting ----
  // Keeps a labelled message's inputs beside its tokens (replacing earlier ones);
  // `learnerBefore`: the learner's score before it learned the message.
  void RememberInputs(const std::string& digest, const WeightInputs& inputs, std::optional<double> learnerBefore);
  // Every labelled message with stored inputs, in digest order; `tokens` when its list is kept.
  std::vector<TrainingRow> TrainingRows();
  // Replaces the weights by a fit, or (nullptr) by the printed ones. Rewrites the tables,
  // so a damaged weights table is mended by the next fit.
  void SaveWeights(const FitResult* fit);
  // Back to the printed weights, and the stored inputs are forgotten, so the weighting
  // learns again from the mail labelled after this. Tokens stay.
  void ResetWeights();
  // The weights in force; the printed ones when none were fitted or the table is damaged.
  std::shared_ptr<const WeightModel> Weights();
  WeightingStatus WeightsStatus();
  // A line for the log when the weights could not be read, once per change; else empty.
  std::string TakeWeightsNews();

  // True when the path no longer leads to the file this store opened (replaced, restored
  // from a backup, removed).
  bool FileReplaced() const;

  const std::string& Path() const { return path_; }

 private:
  class CountsReader;
  struct Known {
    MessageClass cls;
    bool listKept;
    std::vector<uint64_t> hashes;
  };

  void CreateSchema();
  void UpgradeSchema(int64_t from);
  void CheckSchema();
  void ReloadIfChangedElsewhere();
  void LoadCounts();
  void LoadWeights();
  int64_t DataVersion();
  std::optional<Known> LookUp(const std::string& digest);
  void ApplyCounts(const std::vector<uint64_t>& hashes, MessageClass cls, int delta, int64_t day);
  void AdjustMemory(const std::vector<uint64_t>& hashes, MessageClass cls, int delta);
  bool PruneDue(int64_t day);
  int64_t NextSeq();
  PruneReport PruneLocked(int64_t day);
  void Exec(const char* sql);

  std::string path_;
  ExpiryPolicy expiry_;
  sqlite3* db_ = nullptr;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::mutex writer_;           // one learner at a time, and the connection is used under it
  std::shared_mutex countsLock_;
  TokenTable counts_;
  StoreTotals totals_;
  uint64_t keptLists_ = 0;      // messages with their token list; guarded by writer_
  int64_t lastPruneDay_ = 0;    // guarded by writer_
  int64_t lastSeq_ = 0;         // guarded by writer_
  int64_t dataVersion_ = -1;
  std::atomic<int64_t> lastCheckMs_{0};
  std::shared_ptr<const WeightModel> weights_;  // guarded by countsLock_, as the counts are
  std::string weightsProblem_;                  // likewise
  std::string weightsNewsGiven_;                // the problem last reported; guarded by countsLock_
};

}  // namespace korvant
