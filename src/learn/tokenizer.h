// Turns a message's evidence into the distinct tokens the classifier counts. Each token
// carries a prefix naming where it came from, so "free" in a subject and "free" in a
// body are told apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "learn/evidence.h"

namespace korvant {

// Hostile mail must not cost unbounded time or store space.
struct TokenLimits {
  size_t minWordLength = 3;
  size_t maxWordLength = 24;  // longer runs are mostly encoded data: one summary token instead
  size_t maxTokens = 3000;    // distinct tokens per message
  size_t maxTextBytes = size_t{256} << 10;  // of each text that is split into words
};

// Distinct tokens in order of first appearance, at most limits.maxTokens.
std::vector<std::string> Tokenize(const MessageEvidence& evidence, const TokenLimits& limits = {});
// Their TokenHash values, in the same order.
std::vector<uint64_t> TokenHashes(const MessageEvidence& evidence, const TokenLimits& limits = {});

}  // namespace korvant
