/*
 * Scores a message from its tokens' spam and ham counts. Each token gets a probability from its
 * count ratios, pulled towards an assumed value while it has been seen little. Tokens that are too
 * rare or too close to even are dropped, and only the strongest are kept. Fisher's combining of
 * their logarithms then gives a score in which 0.5 means unsure.
 */
#include "learn/classifier.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvant {

namespace {
// Keeps ln() finite when a token was seen in one class only.
constexpr double kProbabilityFloor = 1e-6;
}  // namespace

double TokenSpamProbability(TokenCounts counts, uint32_t spamMessages, uint32_t hamMessages,
                            const ClassifierParams& params) {
  const double n = static_cast<double>(counts.spam) + counts.ham;
  // With no sightings, or with a class never learned, the ratios are undefined, so the assumed
  // value stands.
  if (n == 0 || spamMessages == 0 || hamMessages == 0) return params.assumed;
  // Ratios, not raw counts, so an unequal number of learned spam and ham does not tilt it.
  const double spamRatio = std::min(1.0, static_cast<double>(counts.spam) / spamMessages);
  const double hamRatio = std::min(1.0, static_cast<double>(counts.ham) / hamMessages);
  const double p = spamRatio / (spamRatio + hamRatio);
  // For a token in 2 of 10 spam and 0 of 10 ham, p is 1 and n is 2, so the defaults give (0.086 +
  // 2) / 2.16 ≈ 0.966.
  return (params.strength * params.assumed + n * p) / (params.strength + n);
}

double ChiSquareTail(double chi, size_t degreesOfFreedom) {
  const double m = chi / 2.0;
  double term = std::exp(-m);
  double sum = term;
  // This is the even-degree closed form: e^-m times the sum of m^i/i! for i below dof/2, capped at
  // 1 against rounding.
  for (size_t i = 1; i < degreesOfFreedom / 2; ++i) {
    term *= m / static_cast<double>(i);
    sum += term;
  }
  return std::min(sum, 1.0);
}

double SpamProbability(std::span<const TokenCounts> tokens, uint32_t spamMessages, uint32_t hamMessages,
                       const ClassifierParams& params) {
  std::vector<double> significant;
  significant.reserve(tokens.size());
  for (const TokenCounts& counts : tokens) {
    if (static_cast<uint64_t>(counts.spam) + counts.ham < params.minMessages) continue;
    const double f = TokenSpamProbability(counts, spamMessages, hamMessages, params);
    if (std::fabs(f - 0.5) >= params.minDeviation) significant.push_back(f);
  }
  if (significant.empty()) return 0.5;
  // nth_element only partitions the values, so the strongest come first in no set order; the sums
  // need nothing more.
  if (significant.size() > params.maxSignificant) {
    std::nth_element(significant.begin(), significant.begin() + static_cast<long>(params.maxSignificant),
                     significant.end(), [](double a, double b) { return std::fabs(a - 0.5) > std::fabs(b - 0.5); });
    significant.resize(params.maxSignificant);
  }
  double lnHam = 0, lnSpam = 0;
  for (double f : significant) {
    // Clamping stops an exact 0 or 1 from sending a logarithm to minus infinity.
    f = std::clamp(f, kProbabilityFloor, 1.0 - kProbabilityFloor);
    lnHam += std::log(1.0 - f);
    lnSpam += std::log(f);
  }
  const size_t dof = 2 * significant.size();
  // spamminess S near 1 when the tokens agree on spam; hamminess H likewise for ham.
  const double spamminess = 1.0 - ChiSquareTail(-2.0 * lnHam, dof);
  const double hamminess = 1.0 - ChiSquareTail(-2.0 * lnSpam, dof);
  // When S and H are both high or both low, the result is 0.5, so conflicting evidence stays
  // unsure.
  return (1.0 + spamminess - hamminess) / 2.0;
}

}  // namespace korvant
