// The learning filter as its users see it: score a message's evidence, learn a message
// as spam or ham, forget it. Safe to share between filter threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "learn/classifier.h"
#include "learn/evidence.h"
#include "learn/token_store.h"
#include "learn/tokenizer.h"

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
};

class Learner {
 public:
  // Throws LearnStoreError with the reason when the file cannot serve.
  explicit Learner(const std::string& path, LearnerOptions options = {});

  bool Ready();
  // 0 certainly ham .. 1 certainly spam; nothing while too little has been learned.
  std::optional<double> SpamProbability(const MessageEvidence& evidence);
  LearnResult Learn(const std::string& digest, const MessageEvidence& evidence, MessageClass cls);
  bool Forget(const std::string& digest);
  std::optional<MessageClass> KnownAs(const std::string& digest) { return store_.KnownAs(digest); }
  StoreTotals Totals() { return store_.Totals(); }
  const LearnerOptions& Options() const { return options_; }

 private:
  std::vector<uint64_t> HashesOf(const MessageEvidence& evidence) const;

  LearnerOptions options_;
  TokenStore store_;
};

// Names one message however it reached us: our own X-KORVANT- lines, the subject (which
// a level's template may have rewritten) and a final "." line do not count.
std::string MessageDigest(std::string_view messageText);

}  // namespace korvant

namespace korvant {

// Opens the database at its first use, on whichever filter thread needs it first, so
// nothing waits for it at start-up. A file that cannot serve is reported once and the
// filter goes on without the learning step.
class LearnerHandle {
 public:
  explicit LearnerHandle(std::string path, LearnerOptions options = {})
      : path_(std::move(path)), options_(options) {}
  // An open learner, or none; `whyNot` receives the reason the first time only.
  Learner* Get(std::string& whyNot);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  LearnerOptions options_;
  std::mutex mutex_;
  bool tried_ = false;
  std::unique_ptr<Learner> learner_;
};

}  // namespace korvant
