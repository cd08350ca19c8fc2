#include "learn/learner.h"

#include "base/digest.h"
#include "base/text.h"

namespace korvant {

Learner::Learner(const std::string& path, LearnerOptions options) : options_(options), store_(path) {}

std::vector<uint64_t> Learner::HashesOf(const MessageEvidence& evidence) const {
  return TokenHashes(evidence, options_.tokens);
}

bool Learner::Ready() {
  const StoreTotals totals = store_.Totals();
  return totals.spamMessages >= options_.minSpamMessages && totals.hamMessages >= options_.minHamMessages;
}

std::optional<double> Learner::SpamProbability(const MessageEvidence& evidence) {
  const StoreTotals totals = store_.Totals();
  if (totals.spamMessages < options_.minSpamMessages || totals.hamMessages < options_.minHamMessages) return std::nullopt;
  const std::vector<TokenCounts> counts = store_.CountsOf(HashesOf(evidence));
  return korvant::SpamProbability(counts, totals.spamMessages, totals.hamMessages, options_.classifier);
}

LearnResult Learner::Learn(const std::string& digest, const MessageEvidence& evidence, MessageClass cls) {
  return store_.Learn(digest, HashesOf(evidence), cls);
}

bool Learner::Forget(const std::string& digest) { return store_.Forget(digest); }

std::string MessageDigest(std::string_view messageText) {
  StringList lines = SplitLines(messageText);
  if (!lines.empty() && lines.back() == ".") lines.pop_back();
  const size_t headerEnd = HeaderLineCount(lines);
  std::string kept;
  bool skipping = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (i < headerEnd) {
      const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
      if (!continuation) skipping = StartsWithCaseless(line, "X-KORVANT-") || StartsWithCaseless(line, "Subject:");
      if (skipping) continue;
    }
    kept += line;
    kept += '\n';
  }
  return Md5Hex(kept);
}

}  // namespace korvant

namespace korvant {

Learner* LearnerHandle::Get(std::string& whyNot) {
  std::lock_guard lock(mutex_);
  if (!tried_) {
    tried_ = true;
    try {
      learner_ = std::make_unique<Learner>(path_, options_);
    } catch (const std::exception& e) {
      whyNot = e.what();
    }
  }
  return learner_.get();
}

}  // namespace korvant
