// Robinson's per-token spam probability and Fisher's chi-square combining: the message
// is judged by the tokens whose evidence is strongest, and "unsure" stays near 0.5
// instead of being forced to an extreme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvant {

struct TokenCounts {
  uint32_t spam = 0;
  uint32_t ham = 0;
};

struct ClassifierParams {
  double strength = 0.16;        // how many messages' worth of weight the assumed value has
  double assumed = 0.538;        // a token's probability before it was ever seen
  double minDeviation = 0.346;   // tokens closer to 0.5 than this are ignored
  size_t maxSignificant = 150;   // only the strongest tokens vote
  uint32_t minMessages = 0;      // tokens seen in fewer learned messages have no vote
};

// f(w): the probability that a message holding the token is spam, shrunk towards
// `assumed` while the token has been seen in few messages.
double TokenSpamProbability(TokenCounts counts, uint32_t spamMessages, uint32_t hamMessages,
                            const ClassifierParams& params = {});

// Upper tail of the chi-square distribution with an even number of degrees of freedom.
double ChiSquareTail(double chi, size_t degreesOfFreedom);

// 0 certainly ham .. 1 certainly spam, from the counts of a message's tokens.
double SpamProbability(std::span<const TokenCounts> tokens, uint32_t spamMessages, uint32_t hamMessages,
                       const ClassifierParams& params = {});

}  // namespace korvant
