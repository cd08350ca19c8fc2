// The learning filter as its users see it: score a message's evidence, learn a message
// as spam or ham, forget it. Safe to share between filter threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "learn/classifier.h"
#include "learn/correspondents.h"
#include "learn/evidence.h"
#include "learn/token_store.h"
#include "learn/tokenizer.h"
#include "base/digest.h"

namespace korvant {

// The file in the data folder.
inline constexpr std::string_view kLearningDatabaseName = "LEARNING.DB";

struct LearnerOptions {
  // Below this many learned spam or ham the classifier stays silent: a handful of
  // messages makes every token look certain.
  uint32_t minSpamMessages = 20;
  uint32_t minHamMessages = 20;
  ClassifierParams classifier;
  TokenLimits tokens;
  ExpiryPolicy expiry;
  CorrespondentLimits correspondents;
};

class Learner {
 public:
  // Throws LearnStoreError with the reason when the file cannot serve.
  explicit Learner(const std::string& path, LearnerOptions options = {});

  bool Ready();
  // 0 certainly ham .. 1 certainly spam; nothing while too little has been learned.
  std::optional<double> SpamProbability(const MessageEvidence& evidence);
  // A message learned by hand also keeps its weighting inputs, for the next Refit.
  LearnResult Learn(const std::string& digest, const MessageEvidence& evidence, MessageClass cls,
                    LearnSource source = LearnSource::Manual);
  // The same from the message's tokens, for a caller that scores a message and may learn
  // it afterwards: it reads the message once.
  std::vector<uint64_t> TokensOf(const MessageEvidence& evidence) const { return HashesOf(evidence); }
  std::vector<uint64_t> TokensOf(const TokenSource& source) const { return TokenHashes(source, options_.tokens); }
  std::optional<double> SpamProbability(const std::vector<uint64_t>& tokens);
  LearnResult Learn(const std::string& digest, const std::vector<uint64_t>& tokens, MessageClass cls,
                    LearnSource source = LearnSource::Manual);
  // The evidence stands in for the message's token list when that is no longer kept.
  bool Forget(const std::string& digest, const MessageEvidence& evidence);
  std::optional<MessageClass> KnownAs(const std::string& digest) { return store_.KnownAs(digest); }
  StoreTotals Totals() { return store_.Totals(); }
  StoreStatus Status() { return store_.Status(); }
  PruneReport Prune(bool compact);
  bool FileReplaced() const { return store_.FileReplaced(); }

  // ---- Learned weighting ----
  std::shared_ptr<const WeightModel> Weights() { return store_.Weights(); }
  std::string TakeWeightsNews() { return store_.TakeWeightsNews(); }
  WeightingStatus WeightsStatus() { return store_.WeightsStatus(); }
  // Fits the weights on every labelled message with stored inputs and keeps them; the
  // learner's input of each is its score from the counts without that message, so the
  // order mail was taught in does not matter. Nothing (and the printed weights) while
  // there is too little labelled mail.
  std::optional<FitResult> Refit(const FitOptions& options = {});
  void ResetWeights() { store_.ResetWeights(); }
  const std::string& Path() const { return store_.Path(); }
  const LearnerOptions& Options() const { return options_; }

  // ---- Known correspondents ----
  CorrespondentStore& Correspondents() { return correspondents_; }
  // The From's strength as a known correspondent (CorrespondentStrength), or 0: a stranger,
  // or someone the user wrote to whose mail is neither authenticated nor an answer to the
  // user's own. Reads only.
  double KnownCorrespondent(std::string_view messageText, std::string_view fromAddress, bool fromAuthenticated);

 private:
  std::vector<uint64_t> HashesOf(const MessageEvidence& evidence) const;
  bool Enough(const StoreTotals& totals) const;
  double Score(const StoreTotals& totals, const std::vector<uint64_t>& tokens);
  std::optional<double> ScoreWithout(StoreTotals totals, const std::vector<uint64_t>& tokens, MessageClass cls);

  LearnerOptions options_;
  TokenStore store_;  // first: it makes or upgrades the tables the correspondents use
  CorrespondentStore correspondents_;
};

// Names one message however it reached us: our own X-KORVANT- lines, the subject (which
// a level's template may have rewritten) and a final "." line do not count.
std::string MessageDigest(std::string_view messageText);

// MessageDigest over a message read line by line, so a message of any size is named by
// all of it while only its beginning is kept. A long line may come in pieces.
class MessageDigester {
 public:
  void Add(std::string_view piece, bool lineStart, bool lineEnd);
  std::string Finish();

 private:
  void Hash(std::string_view bytes) { md5_.Update(bytes); }

  Md5Stream md5_;
  bool inHeader_ = true;
  bool skippingField_ = false;
  bool skipLine_ = false;
  bool heldDot_ = false;  // a "." line, left out if it is the last
};

}  // namespace korvant

namespace korvant {

// Opens the database at its first use, on whichever filter thread needs it first, so
// nothing waits for it at start-up. A file that cannot serve is tried again at most once a
// minute meanwhile the filter goes on without the learning step; a file replaced or
// removed while open (restored from a backup, repaired by hand) is noticed within seconds
// and opened again, so nothing is learned into a file nobody will read.
class LearnerHandle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kRetryInterval{60};
  static constexpr std::chrono::seconds kReplacedCheckInterval{2};

  explicit LearnerHandle(std::string path, LearnerOptions options = {}, Clock clock = {});
  // An open learner, or none. `news` receives a line for the log when the state changed
  // (off and why, opened again), once per change; it is left alone otherwise. A learner
  // handed out stays usable while its caller holds it, even when it is replaced meanwhile.
  std::shared_ptr<Learner> Get(std::string& news);
  // The caller found the file broken while using it: it is let go and tried again later.
  void Failed(const std::string& reason, std::string& news);
  const std::string& Path() const { return path_; }

 private:
  void TryOpen(std::chrono::steady_clock::time_point now, std::string& news);
  void Report(const std::string& failure, std::string& news);

  std::string path_;
  LearnerOptions options_;
  Clock clock_;
  std::mutex mutex_;
  std::shared_ptr<Learner> learner_;
  bool tried_ = false;
  std::string failure_;  // why the last open failed; empty while open
  std::chrono::steady_clock::time_point nextTry_{};
  std::chrono::steady_clock::time_point nextCheck_{};
};

}  // namespace korvant
