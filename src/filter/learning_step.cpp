// CheckLearned: what the user's own learned mail says about this message; AutoLearn:
// learning from the rules' confident verdicts once the message is filed.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "filter/analysis_limits.h"
#include "filter/auto_learn.h"
#include "filter/spam_filter.h"

namespace korvant {

namespace {

// The classifier's certainty (0 unsure .. 1 certain) moves the index by up to
// kLearnedWeight towards its verdict. A ham verdict also takes back that share of what
// the rules added (kRuleShareUndone): the printed rules score much legitimate bulk mail
// (newsletters with dozens of linked images) far above any fixed weight.
constexpr double kLearnedWeight = 6.0;
constexpr double kRuleShareUndone = 1.0;

std::string PercentText(double probability) {
  return std::to_string(static_cast<int>(std::lround(probability * 100))) + " %";
}

double LearnedContribution(double spamProbability, double ruleIndex) {
  const double certainty = std::fabs(2.0 * spamProbability - 1.0);
  if (spamProbability >= 0.5) return certainty * kLearnedWeight;
  return -certainty * (kLearnedWeight + kRuleShareUndone * std::max(0.0, ruleIndex));
}

}  // namespace

std::optional<MessageClass> AutoLearnClass(const AutoLearnFacts& facts) {
  if (facts.ruleIndex >= kAutoSpamIndex && facts.finalLevel == SpamLevel::Definitely) return MessageClass::Spam;
  if (facts.ruleIndex <= kAutoHamIndex && facts.finalLevel == SpamLevel::Clean && !facts.fromUnauthenticated)
    return MessageClass::Ham;
  return std::nullopt;
}

MessageEvidence TSpamFilter::Evidence() const {
  MessageEvidence evidence;
  evidence.messageText = MessageText.substr(0, kMaxAnalysedMessageBytes);
  evidence.indicators = Indicators;
  evidence.parsed = ParsedMessage;
  return evidence;
}

void TSpamFilter::LearningFailed(const std::exception& e) {
  DebugOut(std::string("Learning filter skipped: ") + e.what());
  const auto* storeError = dynamic_cast<const LearnStoreError*>(&e);
  if (!storeError || !storeError->FileBroken()) return;
  std::string news;
  Learning->Failed(e.what(), news);
  if (!news.empty()) DebugOut(news);
}

void TSpamFilter::CheckLearned() {
  // Nothing reads the rules' parse after this step.
  const std::shared_ptr<const ParsedMime> parsed = std::exchange(ParsedMessage, nullptr);
  if (!Switches.EnableBayesianFilter || !Learning) return;
  ProcScope scope(*this, "CheckLearned");
  std::string news;
  learner_ = Learning->Get(news);
  if (!news.empty()) DebugOut(news);
  if (!learner_) return;
  ruleIndex_ = SpamIndex;
  try {
    // The tokens serve the automatic learning too; without it a learner not yet ready
    // has no use for them.
    if (!AutoLearn && !learner_->Ready()) return;
    MessageEvidence evidence = Evidence();
    evidence.parsed = parsed;
    learnedTokens_ = learner_->TokensOf(evidence);
    if (const std::optional<double> spam = learner_->SpamProbability(*learnedTokens_)) {
      IncreaseIndex(LearnedContribution(*spam, ruleIndex_), "learning filter");
      Indicators.push_back("Bayesian filter: " + PercentText(*spam) + " spam");
    }
  } catch (const std::exception& e) {
    LearningFailed(e);
  }
}

void TSpamFilter::AutoLearnFiled() {
  if (!Switches.EnableBayesianFilter || !AutoLearn || !learner_ || !learnedTokens_ || !handedOver_) return;
  ProcScope scope(*this, "AutoLearn");
  const bool fromUnauthenticated = SenderAuth.ResultsAvailable() && !SenderAuth.fromAuthenticated;
  const std::optional<MessageClass> cls = AutoLearnClass({ruleIndex_, SpamLevelOf(SpamIndex), fromUnauthenticated});
  if (!cls) return;
  try {
    const std::string digest = MessageDigest(MessageText);  // handed over: with the verdict's lines, as filed
    if (learner_->Learn(digest, *learnedTokens_, *cls, LearnSource::Automatic) != LearnResult::AlreadyKnown)
      DebugOut(std::string("Learned automatically as ") + (*cls == MessageClass::Spam ? "spam" : "ham"));
  } catch (const std::exception& e) {
    LearningFailed(e);
  }
}

}  // namespace korvant
