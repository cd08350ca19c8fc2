/*
 * Scores and learns messages by hashing their evidence into tokens and reading or updating the
 * token store's counts. It stays silent until enough spam and ham have been learned. For mail
 * taught by hand it also keeps weighting inputs, which Refit later scores without that message's
 * own counts. MessageDigester feeds a message line by line into an MD5, leaving out X-KORVANT- and
 * Subject fields and a final "." line. LearnerHandle opens the learner lazily under a mutex,
 * checks every kReplacedCheckInterval whether the file was replaced, and retries a failed open
 * after kRetryInterval, reporting each change once through `news`.
 */
#include "learn/learner.h"

#include <chrono>

#include "base/digest.h"
#include "base/text.h"

namespace korvant {

Learner::Learner(const std::string& path, LearnerOptions options)
    : options_(options), store_(path, options.expiry), correspondents_(path, options.correspondents) {}

PruneReport Learner::Prune(bool compact) {
  using namespace std::chrono;
  // Whole days since the epoch by the system clock; this is the day number the correspondent rows
  // are pruned against.
  const int64_t today = duration_cast<days>(system_clock::now().time_since_epoch()).count();
  // Before the tokens, whose compaction then gives back the space of both.
  const uint64_t correspondentRows = correspondents_.Prune(today);
  PruneReport report = store_.Prune(compact);
  report.correspondentRowsRemoved = correspondentRows;
  return report;
}

std::vector<uint64_t> Learner::HashesOf(const MessageEvidence& evidence) const {
  return TokenHashes(evidence, options_.tokens);
}

bool Learner::Enough(const StoreTotals& totals) const {
  return totals.spamMessages >= options_.minSpamMessages && totals.hamMessages >= options_.minHamMessages;
}

bool Learner::Ready() { return Enough(store_.Totals()); }

std::optional<double> Learner::SpamProbability(const MessageEvidence& evidence) {
  const StoreTotals totals = store_.Totals();
  if (!Enough(totals)) return std::nullopt;  // before reading the message
  return Score(totals, HashesOf(evidence));
}

std::optional<double> Learner::SpamProbability(const std::vector<uint64_t>& tokens) {
  const StoreTotals totals = store_.Totals();
  if (!Enough(totals)) return std::nullopt;
  return Score(totals, tokens);
}

double Learner::Score(const StoreTotals& totals, const std::vector<uint64_t>& tokens) {
  const std::vector<TokenCounts> counts = store_.CountsOf(tokens);
  return korvant::SpamProbability(counts, totals.spamMessages, totals.hamMessages, options_.classifier);
}

LearnResult Learner::Learn(const std::string& digest, const MessageEvidence& evidence, MessageClass cls,
                           LearnSource source) {
  const std::vector<uint64_t> tokens = HashesOf(evidence);
  if (source == LearnSource::Manual) {
    // The score before learning it stands in for the message once its token list expired;
    // a message known already keeps nothing of that kind.
    const std::optional<MessageClass> known = KnownAs(digest);
    std::optional<double> before;
    // This is empty below the thresholds too, so a message learned that early keeps no score to
    // stand in for it.
    if (!known) before = SpamProbability(tokens);
    WeightInputs inputs = evidence.weightInputs;
    // The stored inputs get the correspondent strength computed now, replacing whatever the
    // evidence carried.
    inputs.knownCorrespondent =
        KnownCorrespondent(evidence.messageText, evidence.fromAddress, evidence.weightInputs.fromAuthenticated);
    store_.RememberInputs(digest, inputs, before);
  }
  return Learn(digest, tokens, cls, source);
}

double Learner::KnownCorrespondent(std::string_view messageText, std::string_view fromAddress, bool fromAuthenticated) {
  const uint64_t times = correspondents_.TimesWritten(fromAddress);
  if (times == 0) return 0;
  if (!fromAuthenticated && !correspondents_.AnswersSent(AnsweredMessageIds(messageText, options_.correspondents)))
    return 0;
  return CorrespondentStrength(times);
}

// The totals are a copy. The learned class's message count and each token's count in that class
// drop by one, never below zero, so the score is as if this message had never been learned.
// Example: 20 spam learned with minSpamMessages 20 leaves 19 here, so a spam row scores nothing.
std::optional<double> Learner::ScoreWithout(StoreTotals totals, const std::vector<uint64_t>& tokens, MessageClass cls) {
  const bool spam = cls == MessageClass::Spam;
  uint32_t& messages = spam ? totals.spamMessages : totals.hamMessages;
  if (messages > 0) --messages;
  if (!Enough(totals)) return std::nullopt;
  std::vector<TokenCounts> counts = store_.CountsOf(tokens);
  for (TokenCounts& c : counts) {
    uint32_t& count = spam ? c.spam : c.ham;
    if (count > 0) --count;
  }
  return korvant::SpamProbability(counts, totals.spamMessages, totals.hamMessages, options_.classifier);
}

std::optional<FitResult> Learner::Refit(const FitOptions& options) {
  const StoreTotals totals = store_.Totals();
  std::vector<LabelledInputs> samples;
  for (TrainingRow& row : store_.TrainingRows()) {
    LabelledInputs sample{std::move(row.inputs), row.cls == MessageClass::Spam};
    // A row whose token list has expired falls back to the score it had before it was learned.
    sample.inputs.learnerProbability = row.tokens ? ScoreWithout(totals, *row.tokens, row.cls) : row.learnerBefore;
    samples.push_back(std::move(sample));
  }
  std::optional<FitResult> fit = FitWeights(samples, options);
  store_.SaveWeights(fit ? &*fit : nullptr);
  return fit;
}

LearnResult Learner::Learn(const std::string& digest, const std::vector<uint64_t>& tokens, MessageClass cls,
                           LearnSource source) {
  return store_.Learn(digest, tokens, cls, source);
}

bool Learner::Forget(const std::string& digest, const MessageEvidence& evidence) {
  return store_.Forget(digest, HashesOf(evidence));
}

std::string MessageDigest(std::string_view messageText) {
  MessageDigester digester;
  // Whole lines, so every call both starts and ends a line.
  for (const std::string& line : SplitLines(messageText)) digester.Add(line, true, true);
  return digester.Finish();
}

void MessageDigester::Add(std::string_view piece, bool lineStart, bool lineEnd) {
  if (lineStart) {
    // A held "." was not the last line after all, so it is hashed now with its line end: ".", "x"
    // hashes ".\nx\n".
    if (heldDot_) Hash(".\n");
    heldDot_ = false;
    skipLine_ = false;
    if (inHeader_) {
      // Only a complete empty line ends the header; an empty first piece of a longer line does
      // not.
      if (piece.empty() && lineEnd) {
        inHeader_ = false;
      } else {
        const bool continuation = !piece.empty() && (piece[0] == ' ' || piece[0] == '\t');
        // A folded line keeps its field's decision, so every line of a folded Subject is skipped.
        if (!continuation) skippingField_ = StartsWithCaseless(piece, "X-KORVANT-") || StartsWithCaseless(piece, "Subject:");
        skipLine_ = skippingField_;
      }
    }
    if (lineEnd && piece == "." && !skipLine_) {
      heldDot_ = true;
      return;
    }
  }
  // skipLine_ lasts until the next line start, so later pieces of a skipped line are dropped too.
  if (skipLine_) return;
  Hash(piece);
  if (lineEnd) Hash("\n");
}

// A dot still held here was the last line and is never hashed.
std::string MessageDigester::Finish() { return md5_.Hex(); }

}  // namespace korvant

namespace korvant {

LearnerHandle::LearnerHandle(std::string path, LearnerOptions options, Clock clock)
    : path_(std::move(path)), options_(options), clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {}

std::shared_ptr<Learner> LearnerHandle::Get(std::string& news) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // A replaced file drops the learner and sets nextTry_ to now, so the call below reopens it at
  // once.
  if (learner_ && now >= nextCheck_) {
    nextCheck_ = now + kReplacedCheckInterval;
    if (learner_->FileReplaced()) {
      learner_.reset();
      news = path_ + " was replaced or removed while in use: opening it again";
      nextTry_ = now;
    }
  }
  // The first call always tries to open; after a failure, nothing is tried until nextTry_.
  if (!learner_ && (!tried_ || now >= nextTry_)) TryOpen(now, news);
  return learner_;
}

void LearnerHandle::TryOpen(std::chrono::steady_clock::time_point now, std::string& news) {
  // "On again" is reported only if a failure was reported before, not on the first open.
  const bool wasFailing = tried_ && !failure_.empty();
  tried_ = true;
  try {
    learner_ = std::make_shared<Learner>(path_, options_);
    nextCheck_ = now + kReplacedCheckInterval;
    if (wasFailing) news += (news.empty() ? "" : "; ") + std::string("Learning filter on again: ") + path_ + " opened";
    failure_.clear();
  } catch (const std::exception& e) {
    nextTry_ = now + kRetryInterval;
    Report(e.what(), news);
  }
}

void LearnerHandle::Report(const std::string& failure, std::string& news) {
  // A retry that fails for the same reason adds nothing to `news`.
  if (failure == failure_) return;
  failure_ = failure;
  news += (news.empty() ? "" : "; ") + std::string("Learning filter off: ") + failure +
          " (tried again at most once a minute)";
}

void LearnerHandle::Failed(const std::string& reason, std::string& news) {
  std::lock_guard lock(mutex_);
  learner_.reset();
  // Marked as tried, so Get waits for nextTry_ instead of reopening at once.
  tried_ = true;
  nextTry_ = clock_() + kRetryInterval;
  Report(reason, news);
}

}  // namespace korvant
