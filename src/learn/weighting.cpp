#include "learn/weighting.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <unordered_map>

#include "base/text.h"

namespace korvant {

namespace {

// The learner's probabilities are bounded to 0.001 .. 0.999: log-odds of about +-6.9.
constexpr double kProbabilityBound = 0.001;
constexpr size_t kMaxFamilyLength = 80;
constexpr int kMaxNewtonSteps = 60;
constexpr double kConverged = 1e-7;
// The typical share of a family that the stiffness is measured against; smaller shares
// count as this, so a rare small rule is not pinned harder than a common big one.
constexpr double kMinTypicalShare = 0.5;

double Sigmoid(double z) { return z >= 0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z)); }

// log(1 + e^z) without overflow.
double Softplus(double z) { return z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An address, a domain or a numeric address: a word with "@", or with a dot between two
// letters or digits.
bool VaryingWord(std::string_view word) {
  if (word.find('@') != std::string_view::npos) return true;
  for (size_t i = 1; i + 1 < word.size(); ++i)
    if (word[i] == '.' && IsAlnum(word[i - 1]) && IsAlnum(word[i + 1])) return true;
  return false;
}

}  // namespace

void WeightInputs::AddRule(std::string_view family, double amount) {
  for (auto& [name, value] : rules) {
    if (name == family) {
      value += amount;
      return;
    }
  }
  rules.emplace_back(std::string(family), amount);
}

double LearnerLogOdds(std::optional<double> probability) {
  if (!probability) return 0;
  const double p = std::clamp(*probability, kProbabilityBound, 1.0 - kProbabilityBound);
  return std::log(p / (1.0 - p));
}

namespace {

std::string FamilyOf(std::string_view ruleName) {
  std::string family;
  family.reserve(std::min(ruleName.size(), kMaxFamilyLength));  // it is never longer than the name
  size_t start = 0;
  while (start <= ruleName.size()) {
    const size_t end = std::min(ruleName.find(' ', start), ruleName.size());
    const std::string_view word = ruleName.substr(start, end - start);
    if (start > 0) family += ' ';
    if (VaryingWord(word)) {
      family += '*';
    } else {
      // A run of digits becomes one "#"; the text between runs is copied in one piece.
      for (size_t i = 0; i < word.size();) {
        size_t digits = i;
        while (digits < word.size() && !IsDigit(word[digits])) ++digits;
        family.append(word.substr(i, digits - i));
        if (digits == word.size()) break;
        family += '#';
        while (digits < word.size() && IsDigit(word[digits])) ++digits;
        i = digits;
      }
    }
    // What follows would be cut off anyway.
    if (family.size() >= kMaxFamilyLength) break;
    start = end + 1;
  }
  if (family.size() > kMaxFamilyLength) family.resize(kMaxFamilyLength);
  return family;
}

// Hashes a name without making a string of it.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

}  // namespace

std::string RuleFamily(std::string_view ruleName) {
  // The same rules change the index of message after message, and a name's family never
  // changes; the cache is the thread's own, and starts again when full.
  constexpr size_t kCacheLimit = 4096;
  thread_local std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> known;
  if (const auto found = known.find(ruleName); found != known.end()) return found->second;
  if (known.size() >= kCacheLimit) known.clear();
  return known.emplace(ruleName, FamilyOf(ruleName)).first->second;
}

bool HasMailingListHeaders(std::string_view messageText) {
  size_t pos = 0;
  while (pos < messageText.size()) {
    const size_t end = std::min(messageText.find('\n', pos), messageText.size());
    std::string_view line = messageText.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return false;
    // Only "L" and "P" lower-case to the names' first letters: other lines are passed at once.
    const char first = LowerChar1252(line[0]);
    if (first != 'l' && first != 'p') {
      pos = end + 1;
      continue;
    }
    if (StartsWithCaseless(line, "List-Id:") || StartsWithCaseless(line, "List-Unsubscribe:")) return true;
    if (StartsWithCaseless(line, "Precedence:")) {
      const std::string value = LowerCase(Trim(std::string(line.substr(11))));
      if (value == "list" || value == "bulk") return true;
    }
    pos = end + 1;
  }
  return false;
}

double WeightModel::StartingWeight(std::string_view input) {
  if (input == kCorrespondentInput) return kCorrespondentStartingWeight;
  if (input == kBaseInput || input == kAuthenticatedInput || input == kMailingListInput) return 0;
  return 1;  // every rule, and the learner: one index point per log-odds unit
}

double WeightModel::Weight(std::string_view input) const {
  const auto found = moved_.find(input);
  return found == moved_.end() ? StartingWeight(input) : found->second;
}

void WeightModel::Set(std::string_view input, double weight) {
  if (weight == StartingWeight(input)) {
    if (auto found = moved_.find(input); found != moved_.end()) moved_.erase(found);
    return;
  }
  moved_.insert_or_assign(std::string(input), weight);
}

std::vector<InputShare> WeightModel::Shares(const WeightInputs& inputs) const {
  std::vector<InputShare> shares;
  shares.reserve(inputs.rules.size() + 5);
  auto add = [&](std::string_view name, double value) {
    const double weight = Weight(name);
    shares.push_back({std::string(name), value, weight, value * weight});
  };
  add(kBaseInput, 1.0);
  for (const auto& [family, amount] : inputs.rules) add(family, amount);
  add(kLearnerInput, LearnerLogOdds(inputs.learnerProbability));
  add(kAuthenticatedInput, inputs.fromAuthenticated ? 1.0 : 0.0);
  add(kMailingListInput, inputs.mailingList ? 1.0 : 0.0);
  add(kCorrespondentInput, inputs.knownCorrespondent);
  return shares;
}

double WeightModel::Score(const WeightInputs& inputs) const {
  double index = Weight(kBaseInput);
  for (const auto& [family, amount] : inputs.rules) index += amount * Weight(family);
  index += LearnerLogOdds(inputs.learnerProbability) * Weight(kLearnerInput);
  if (inputs.fromAuthenticated) index += Weight(kAuthenticatedInput);
  if (inputs.mailingList) index += Weight(kMailingListInput);
  index += inputs.knownCorrespondent * Weight(kCorrespondentInput);
  return index;
}

// Each share is its input's value times its weight, the product Score adds; an input Score
// adds only when set adds its weight, which times 1 is the share. The order of the sum is
// Score's, so the result is the same bit for bit.
double WeightModel::ScoreOf(const std::vector<InputShare>& shares, const WeightInputs& inputs) {
  size_t next = 0;
  double index = shares[next++].share;
  for (size_t rule = 0; rule < inputs.rules.size(); ++rule) index += shares[next++].share;
  index += shares[next++].share;
  if (inputs.fromAuthenticated) index += shares[next].share;
  ++next;
  if (inputs.mailingList) index += shares[next].share;
  ++next;
  index += shares[next].share;
  return index;
}

namespace {

// The fit's view: parameter 0..4 are base, learner, authenticated, list, correspondent; then
// one per family.
constexpr size_t kFixedInputs = 5;

struct Sample {
  std::vector<std::pair<size_t, double>> x;  // sparse inputs
  double offset = 0;                         // indicator bonus minus the even-odds index
  double y = 0;
};

struct Problem {
  std::vector<std::string> names;
  std::vector<double> prior;      // the starting weights
  std::vector<double> precision;  // the penalty on the distance from them
  std::vector<Sample> samples;
};

Problem ProblemOf(const std::vector<LabelledInputs>& labelled, const FitOptions& options) {
  Problem p;
  p.names = {std::string(kBaseInput), std::string(kLearnerInput), std::string(kAuthenticatedInput),
             std::string(kMailingListInput), std::string(kCorrespondentInput)};
  // Families by name, so the numbering does not depend on the order of the samples.
  std::map<std::string, std::pair<double, size_t>> typical;  // |share| sum, count
  for (const LabelledInputs& s : labelled)
    for (const auto& [family, amount] : s.inputs.rules) {
      auto& [sum, count] = typical[family];
      sum += std::fabs(amount);
      ++count;
    }
  std::unordered_map<std::string, size_t> column;
  for (const std::string& name : p.names) p.prior.push_back(WeightModel::StartingWeight(name));
  p.precision = {options.baseStiffness, options.otherStiffness, options.otherStiffness, options.otherStiffness,
                 options.otherStiffness};
  for (const auto& [family, stats] : typical) {
    column[family] = p.names.size();
    p.names.push_back(family);
    p.prior.push_back(1.0);
    const double share = std::max(kMinTypicalShare, stats.first / static_cast<double>(stats.second));
    p.precision.push_back(options.ruleStiffness * share * share);
  }
  for (const LabelledInputs& s : labelled) {
    Sample sample;
    sample.y = s.spam ? 1.0 : 0.0;
    sample.offset = kIndicatorLineBonus * (s.inputs.indicatorLines + 1) - kIndexAtEvenOdds;
    sample.x.emplace_back(0, 1.0);
    sample.x.emplace_back(1, LearnerLogOdds(s.inputs.learnerProbability));
    if (s.inputs.fromAuthenticated) sample.x.emplace_back(2, 1.0);
    if (s.inputs.mailingList) sample.x.emplace_back(3, 1.0);
    if (s.inputs.knownCorrespondent != 0) sample.x.emplace_back(4, s.inputs.knownCorrespondent);
    for (const auto& [family, amount] : s.inputs.rules)
      if (amount != 0) sample.x.emplace_back(column.at(family), amount);
    p.samples.push_back(std::move(sample));
  }
  return p;
}

double Margin(const Sample& s, const std::vector<double>& w) {
  double z = s.offset;
  for (const auto& [j, v] : s.x) z += w[j] * v;
  return z;
}

double Loss(const Problem& p, const std::vector<double>& w) {
  double loss = 0;
  for (const Sample& s : p.samples) {
    const double z = Margin(s, w);
    loss += Softplus(z) - s.y * z;
  }
  for (size_t j = 0; j < w.size(); ++j) loss += 0.5 * p.precision[j] * (w[j] - p.prior[j]) * (w[j] - p.prior[j]);
  return loss;
}

// Solves H d = g in place (g becomes d) for a symmetric positive definite H.
bool CholeskySolve(std::vector<double>& h, std::vector<double>& g, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    double d = h[j * n + j];
    for (size_t k = 0; k < j; ++k) d -= h[j * n + k] * h[j * n + k];
    if (d <= 0) return false;
    d = std::sqrt(d);
    h[j * n + j] = d;
    for (size_t i = j + 1; i < n; ++i) {
      double v = h[i * n + j];
      for (size_t k = 0; k < j; ++k) v -= h[i * n + k] * h[j * n + k];
      h[i * n + j] = v / d;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    double v = g[i];
    for (size_t k = 0; k < i; ++k) v -= h[i * n + k] * g[k];
    g[i] = v / h[i * n + i];
  }
  for (size_t i = n; i-- > 0;) {
    double v = g[i];
    for (size_t k = i + 1; k < n; ++k) v -= h[k * n + i] * g[k];
    g[i] = v / h[i * n + i];
  }
  return true;
}

std::vector<double> Newton(const Problem& p) {
  const size_t n = p.names.size();
  std::vector<double> w = p.prior;
  double loss = Loss(p, w);
  for (int step = 0; step < kMaxNewtonSteps; ++step) {
    std::vector<double> g(n), h(n * n, 0.0);
    for (size_t j = 0; j < n; ++j) {
      g[j] = p.precision[j] * (w[j] - p.prior[j]);
      h[j * n + j] = p.precision[j];
    }
    for (const Sample& s : p.samples) {
      const double q = Sigmoid(Margin(s, w));
      const double curvature = q * (1 - q);
      for (const auto& [a, va] : s.x) {
        g[a] += (q - s.y) * va;
        for (const auto& [b, vb] : s.x) h[a * n + b] += curvature * va * vb;
      }
    }
    if (!CholeskySolve(h, g, n)) break;
    // Halve the step until the loss falls: Newton overshoots where the data separate.
    double scale = 1.0;
    std::vector<double> next(n);
    double nextLoss = loss;
    for (int tries = 0; tries < 30; ++tries, scale /= 2) {
      for (size_t j = 0; j < n; ++j) next[j] = w[j] - scale * g[j];
      nextLoss = Loss(p, next);
      if (nextLoss <= loss) break;
    }
    if (nextLoss > loss) break;
    w = next;
    const bool done = loss - nextLoss < kConverged * (1 + loss);
    loss = nextLoss;
    if (done) break;
  }
  return w;
}

double PrintedRuleIndex(const WeightInputs& inputs) {
  double index = 0;
  for (const auto& [family, amount] : inputs.rules) index += amount;
  return index;
}

}  // namespace

std::optional<FitResult> FitWeights(const std::vector<LabelledInputs>& samples, const FitOptions& options) {
  FitResult result;
  for (const LabelledInputs& s : samples) {
    ++(s.spam ? result.spam : result.ham);
    const bool printedSpam = PrintedRuleIndex(s.inputs) >= 1.5;
    if (printedSpam != s.spam) ++result.printedWrong;
  }
  if (result.spam < options.minSpam || result.ham < options.minHam) return std::nullopt;
  const Problem problem = ProblemOf(samples, options);
  const std::vector<double> w = Newton(problem);
  for (size_t j = 0; j < w.size(); ++j) {
    if (!std::isfinite(w[j])) return std::nullopt;
    result.model.Set(problem.names[j], w[j]);
  }
  result.model.MarkFitted(true);
  return result;
}

std::string EncodeRules(const WeightInputs& inputs) {
  std::string text;
  char number[40];
  for (const auto& [family, amount] : inputs.rules) {
    const auto end = std::to_chars(number, number + sizeof number, amount).ptr;
    text.append(family).append("\t").append(number, end).append("\n");
  }
  return text;
}

bool DecodeRules(std::string_view text, WeightInputs& inputs) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    const size_t tab = line.rfind('\t');
    if (tab == std::string_view::npos) return false;
    double amount = 0;
    const auto [ptr, ec] = std::from_chars(line.data() + tab + 1, line.data() + line.size(), amount);
    if (ec != std::errc() || ptr != line.data() + line.size() || !std::isfinite(amount)) return false;
    inputs.AddRule(line.substr(0, tab), amount);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return true;
}

}  // namespace korvant
