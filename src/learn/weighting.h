// Learned weighting: with the learning filter on, the spam index becomes a small logistic
// model over what each rule family added, the learning filter's log-odds and two sender
// facts, fitted on the mail the user labelled.
//
// The mapping that keeps the levels' meaning: the model's spam log-odds is the index minus
// kIndexAtEvenOdds, so an index of 0.5 (the top of "Clean") is even odds, 1.5 (where the
// levels that store mail begin) is 73 % spam and 4.0 ("Definitely") is 97 %. Every rule
// starts at weight 1 and the other inputs at their printed share, so an untrained model
// gives today's sum of the rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvant {

inline constexpr double kIndexAtEvenOdds = 0.5;
// Each indicator line adds this to the index after the model (the printed bonus).
inline constexpr double kIndicatorLineBonus = 0.066;

// The inputs that are not rules, by the names the weights table and explanations use.
inline constexpr std::string_view kBaseInput = "(base)";
inline constexpr std::string_view kLearnerInput = "(learning filter log-odds)";
inline constexpr std::string_view kAuthenticatedInput = "(From authenticated)";
inline constexpr std::string_view kMailingListInput = "(mailing-list mail)";
// The From is a known correspondent (correspondents.h); its value is the strength, 0..1.
inline constexpr std::string_view kCorrespondentInput = "(known correspondent)";
// Its weight before any fit, in spam log-odds per unit of strength. Mail from someone the
// user wrote to eight times or more, authenticated or answering the user, is taken as about
// e^2 = 7.4 times likelier to be ham than the rest says: enough to bring a borderline
// message (index 1.5 to 3.5, where levels 2 and 3 begin) down to level 0 or 1, not enough to
// let through what the rules are sure of (an index of 6 stays level 3). Someone written to
// once counts a quarter of that. No sent mail in the dev corpus measures it; the fit moves it.
inline constexpr double kCorrespondentStartingWeight = -2.0;

// What one message offers the model.
struct WeightInputs {
  std::vector<std::pair<std::string, double>> rules;  // rule family -> what it added; first change first
  std::optional<double> learnerProbability;           // none while the learner is silent
  bool fromAuthenticated = false;                     // by results of a server the account trusts
  bool mailingList = false;                           // list headers (List-Id, List-Unsubscribe, Precedence)
  double knownCorrespondent = 0;                      // the From's strength as a known correspondent, 0..1
  int indicatorLines = 0;                             // the rules' indicators before the learning step's own

  // Adds `amount` to the family, keeping the order in which families first changed.
  void AddRule(std::string_view family, double amount);
};

// One input's part of the index: value x weight.
struct InputShare {
  std::string name;
  double value = 0;
  double weight = 0;
  double share = 0;
};

// The learner's probability as log-odds, bounded so a certain learner stays a finite input.
double LearnerLogOdds(std::optional<double> probability);

// The family a change of the index belongs to: its rule name without the parts that vary
// from message to message (numbers, addresses, domains, the list zone's address).
std::string RuleFamily(std::string_view ruleName);

// Whether the header block of `messageText` marks mailing-list mail.
bool HasMailingListHeaders(std::string_view messageText);

class WeightModel {
 public:
  // The printed weights: every rule 1, the other inputs their starting values.
  WeightModel() = default;

  double Weight(std::string_view input) const;
  // The index the model gives before the indicator bonus, and each input's share of it.
  double Score(const WeightInputs& inputs) const;
  std::vector<InputShare> Shares(const WeightInputs& inputs) const;
  // Score(inputs) from what Shares(inputs) gave, the very same double, without looking
  // each weight up again.
  static double ScoreOf(const std::vector<InputShare>& shares, const WeightInputs& inputs);

  // Only the weights that differ from their starting value are kept.
  void Set(std::string_view input, double weight);
  const std::map<std::string, double, std::less<>>& Moved() const { return moved_; }
  // Fitted on enough labelled mail: then the model replaces the printed learning step.
  bool Fitted() const { return fitted_; }
  void MarkFitted(bool fitted) { fitted_ = fitted; }

  static double StartingWeight(std::string_view input);

 private:
  std::map<std::string, double, std::less<>> moved_;
  bool fitted_ = false;
};

// A labelled message's inputs as stored beside its tokens.
struct LabelledInputs {
  WeightInputs inputs;
  bool spam = false;
};

struct FitOptions {
  // The least labelled spam and ham the model is fitted on; below it the printed learning
  // step stays in force.
  uint32_t minSpam = 30;
  uint32_t minHam = 30;
  // How firmly a rule family keeps its printed weight: a penalty on the change of its
  // typical share of the index, in log-odds, so one correction moves a rule by at most
  // about 1 / kRuleStiffness of its share and cannot turn it round.
  double ruleStiffness = 3.0;
  // The learner's weight and the sender facts move freely; the base almost without limit.
  double otherStiffness = 0.05;
  double baseStiffness = 1e-4;
};

struct FitResult {
  WeightModel model;
  uint32_t spam = 0;
  uint32_t ham = 0;
  uint32_t printedWrong = 0;  // labelled messages the printed weights put on the wrong side of 1.5
};

// Regularised logistic regression by Newton's method; the order of `samples` does not
// matter. Nothing when there are fewer than the minimum of either class.
std::optional<FitResult> FitWeights(const std::vector<LabelledInputs>& samples, const FitOptions& options = {});

// The stored form of the rule part of the inputs: "family\tamount\n" lines.
std::string EncodeRules(const WeightInputs& inputs);
bool DecodeRules(std::string_view text, WeightInputs& inputs);

}  // namespace korvant
