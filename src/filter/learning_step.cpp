// CheckLearned: what the user's own learned mail says about this message, and
// automatic learning from the rules' confident verdicts.
#include <algorithm>
#include <cmath>
#include <string>

#include "filter/spam_filter.h"

namespace korvant {

namespace {

// The classifier's certainty (0 unsure .. 1 certain) moves the index by up to
// kLearnedWeight towards its verdict. A ham verdict also takes back that share of what
// the rules added (kRuleShareUndone): the printed rules score much legitimate bulk mail
// (newsletters with dozens of linked images) far above any fixed weight. Both chosen by
// cross-validation on sorted mail; a weight of 8 changed nothing there.
constexpr double kLearnedWeight = 6.0;
constexpr double kRuleShareUndone = 1.0;

// Rule indexes trusted enough to learn from without asking anyone. Measured offline on
// 600 sorted ham and 471 spam: newsletters reach an index of 30.7 through their linked
// images while no spam passes 27.2, so no index of that range is safe and spam is learned
// automatically only above all of them (in practice: blacklisted senders); no spam stays
// at or below kAutoHamIndex (against 89 ham).
constexpr double kAutoSpamIndex = 40.0;
constexpr double kAutoHamIndex = 0.0;

std::string PercentText(double probability) {
  return std::to_string(static_cast<int>(std::lround(probability * 100))) + " %";
}

double LearnedContribution(double spamProbability, double ruleIndex) {
  const double certainty = std::fabs(2.0 * spamProbability - 1.0);
  if (spamProbability >= 0.5) return certainty * kLearnedWeight;
  return -certainty * (kLearnedWeight + kRuleShareUndone * std::max(0.0, ruleIndex));
}

}  // namespace

MessageEvidence TSpamFilter::Evidence() const {
  const TSpamFilter& f = *this;
  MessageEvidence evidence;
  const size_t headerLines = HeaderLineCount(f.MessageLines);
  evidence.headerLines.assign(f.MessageLines.begin(), f.MessageLines.begin() + static_cast<long>(headerLines));
  evidence.subject = f.Subject;
  evidence.bodyText = f.BodyText;
  evidence.rawBody = f.RawBody;
  evidence.senderDomains = f.SenderDomains;
  evidence.receivedHeaders = f.ReceivedHeaders;
  evidence.contentTypes = f.ContentTypes;
  evidence.links = f.Links;
  evidence.indicators = f.Indicators;
  return evidence;
}

void TSpamFilter::CheckLearned() {
  if (!Switches.EnableBayesianFilter || !Learning) return;
  ProcScope scope(*this, "CheckLearned");
  std::string whyNot;
  Learner* learner = Learning->Get(whyNot);
  if (!whyNot.empty()) DebugOut("Learning filter off: " + whyNot);
  if (!learner) return;
  const MessageEvidence evidence = Evidence();
  const double ruleIndex = SpamIndex;
  try {
    if (const std::optional<double> spam = learner->SpamProbability(evidence)) {
      IncreaseIndex(LearnedContribution(*spam, ruleIndex), "learning filter");
      Indicators.push_back("Bayesian filter: " + PercentText(*spam) + " spam");
    }
    if (!AutoLearn) return;
    const bool spam = Blacklisted || ruleIndex >= kAutoSpamIndex;
    const bool ham = Whitelisted || ruleIndex <= kAutoHamIndex;
    if (spam == ham) return;
    const std::string digest = MessageDigest(JoinLines(MessageLines));
    if (learner->Learn(digest, evidence, spam ? MessageClass::Spam : MessageClass::Ham) != LearnResult::AlreadyKnown)
      DebugOut(std::string("Learned automatically as ") + (spam ? "spam" : "ham"));
  } catch (const std::exception& e) {
    DebugOut(std::string("Learning filter skipped: ") + e.what());
  }
}

}  // namespace korvant
