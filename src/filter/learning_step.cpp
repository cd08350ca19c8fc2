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

// The printed learning step, in force until the learned weighting is fitted. The
// classifier's certainty (0 unsure .. 1 certain) moves the index by up to kLearnedWeight
// towards its verdict. A ham verdict also takes back that share of what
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
  if (!facts.learnerProbability) return std::nullopt;
  const double learner = *facts.learnerProbability;
  if (facts.ruleIndex >= kAutoSpamIndex && learner >= kAutoSpamLearner && facts.finalLevel == SpamLevel::Definitely)
    return MessageClass::Spam;
  if (facts.ruleIndex <= kAutoHamIndex && learner <= kAutoHamLearner && facts.finalLevel == SpamLevel::Clean &&
      facts.fromAuthenticated)
    return MessageClass::Ham;
  return std::nullopt;
}

MessageEvidence TSpamFilter::Evidence() const {
  MessageEvidence evidence;
  evidence.messageText = MessageText.substr(0, kMaxAnalysedMessageBytes);
  evidence.indicators = Indicators;
  evidence.parsed = ParsedMessage;
  evidence.weightInputs = RuleWeightInputs();
  evidence.fromAddress = FromAddress();
  return evidence;
}

// The address the authentication judged when a trusted server wrote results; else the From
// field's one address, read the same way.
std::string TSpamFilter::FromAddress() const {
  if (SenderAuth.ResultsAvailable()) return SenderAuth.fromAddress;
  StringList header;
  TextLineReader reader(std::string_view(MessageText).substr(0, kMaxAnalysedMessageBytes));
  for (std::string_view line; reader.Next(line);) {
    header.emplace_back(line);
    if (line.empty()) break;
  }
  std::string address;
  return SingleFromDomain(header, &address) ? address : std::string();
}

// Mail from someone the user writes to, when it is authenticated or answers the user's own
// (the learner decides): its strength is an input of the learned weighting, and before the
// weighting is fitted the printed step lowers the index by the input's starting weight times
// it. Either way the personal lists and the virus quarantine still decide after this step.
double TSpamFilter::KnownCorrespondentStrength() {
  // A database that knows nobody gives 0 whatever the From says: it is not read then.
  if (!learner_->Correspondents().KnowsAnyone()) return 0;
  const bool authenticated = SenderAuth.ResultsAvailable() && SenderAuth.fromAuthenticated;
  return learner_->KnownCorrespondent(std::string_view(MessageText).substr(0, kMaxAnalysedMessageBytes), FromAddress(),
                                      authenticated);
}

// What each rule family added so far (the changes are recorded while the learning step
// is on), the sender facts and the indicators that will each add their bonus.
WeightInputs TSpamFilter::RuleWeightInputs() const {
  WeightInputs inputs;
  for (const IndexChange& change : IndexChanges)
    inputs.AddRule(RuleFamily(change.name.empty() ? change.step : change.name), change.amount);
  inputs.fromAuthenticated = SenderAuth.ResultsAvailable() && SenderAuth.fromAuthenticated;
  inputs.mailingList = HasMailingListHeaders(std::string_view(MessageText).substr(0, kMaxAnalysedMessageBytes));
  inputs.indicatorLines = static_cast<int>(Indicators.size());
  return inputs;
}

// The model's score becomes the index; the rules' changes stay recorded as they were, and
// this one change brings the index to the model's.
void TSpamFilter::ApplyLearnedWeighting(const WeightModel& model, WeightInputs inputs) {
  inputs.learnerProbability = learnerProbability_;
  WeightedShares = model.Shares(inputs);
  IncreaseIndex(WeightModel::ScoreOf(WeightedShares, inputs) - SpamIndex, "learned weighting");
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
    const std::shared_ptr<const WeightModel> model = learner_->Weights();
    if (const std::string weightsNews = learner_->TakeWeightsNews(); !weightsNews.empty()) DebugOut(weightsNews);
    const bool weighted = model && model->Fitted();
    WeightInputs inputs = RuleWeightInputs();
    inputs.knownCorrespondent = KnownCorrespondentStrength();
    if (!weighted && inputs.knownCorrespondent > 0)
      IncreaseIndex(kCorrespondentStartingWeight * inputs.knownCorrespondent, "known correspondent");
    // After the evidence: the learner reads the rules' indicators, and this is none of theirs.
    const auto noteCorrespondent = [&] {
      if (inputs.knownCorrespondent > 0) Indicators.push_back("Known correspondent");
    };
    // The tokens serve the automatic learning too; without it a learner not yet ready
    // has no use for them.
    if (!AutoLearn && !weighted && !learner_->Ready()) {
      noteCorrespondent();
      return;
    }
    // Read in place: the tokens need neither the weighting inputs nor a copy of the message.
    const TokenSource source{std::string_view(MessageText).substr(0, kMaxAnalysedMessageBytes), Indicators, parsed.get()};
    learnedTokens_ = learner_->TokensOf(source);
    learnerProbability_ = learner_->SpamProbability(*learnedTokens_);
    if (weighted) {
      ApplyLearnedWeighting(*model, std::move(inputs));
    } else if (learnerProbability_) {
      IncreaseIndex(LearnedContribution(*learnerProbability_, ruleIndex_), "learning filter");
    }
    noteCorrespondent();
    if (learnerProbability_) Indicators.push_back("Bayesian filter: " + PercentText(*learnerProbability_) + " spam");
  } catch (const std::exception& e) {
    LearningFailed(e);
  }
}

std::optional<MessageClass> TSpamFilter::AutoLearnDecision() const {
  if (!Switches.EnableBayesianFilter || !learner_ || !learnedTokens_) return std::nullopt;
  return AutoLearnClass(FiledFacts());
}

AutoLearnFacts TSpamFilter::FiledFacts() const {
  const bool fromAuthenticated = SenderAuth.ResultsAvailable() && SenderAuth.fromAuthenticated;
  return {ruleIndex_, learnerProbability_, SpamLevelOf(SpamIndex), fromAuthenticated};
}

void TSpamFilter::AutoLearnFiled() {
  if (!AutoLearn || !handedOver_) return;
  ProcScope scope(*this, "AutoLearn");
  const std::optional<MessageClass> cls = AutoLearnDecision();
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
