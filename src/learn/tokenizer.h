// Turns a message's evidence into the distinct tokens the classifier counts. The message
// is read as its reader sees it (decoded, in any script); each token carries a prefix
// naming where it came from, so "free" in a subject and "free" in a body are told apart:
//   body words          as they are ("congratulations")
//   header fields       "subject:", "from:", "from-addr:", "from-domain:", "header:<name>", ...
//   links               "url:" with the whole host and with its registrable domain
//   relays              "relay-net:" (/16), "relay-domain:"
//   message shape       "ctype:", "charset:", "tag:" (HTML elements)
//   rules               "rule:" with each indicator of the rule steps
//   word pairs          "pair:" two neighbouring body words, only when asked for
// A mailing list's footer under the text is left out (list_footer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "learn/evidence.h"
#include "learn/readable_message.h"
#include "learn/unicode_words.h"

namespace korvant {

// Hostile mail must not cost unbounded time or store space.
struct TokenLimits {
  size_t maxTokens = 3000;  // distinct tokens per message
  size_t maxLinks = 500;    // link hosts per message
  WordLimits words;
  ReadLimits reading;
  // Mailing-list footers are read as any text (only to measure what leaving them out gives).
  bool keepListFooters = false;
  // Neighbouring body words as "pair:" tokens too.
  bool wordPairs = false;
};

// What the tokens are made of, seen where it lies: the filter's message and indicators are
// read in place, not copied into an evidence first.
struct TokenSource {
  std::string_view messageText;
  const StringList& indicators;
  const ParsedMime* parsed = nullptr;  // the rules' parse of messageText, when there is one
};

// Distinct tokens in order of first appearance, at most limits.maxTokens.
std::vector<std::string> Tokenize(const MessageEvidence& evidence, const TokenLimits& limits = {});
// Their TokenHash values, in the same order.
std::vector<uint64_t> TokenHashes(const MessageEvidence& evidence, const TokenLimits& limits = {});
std::vector<uint64_t> TokenHashes(const TokenSource& source, const TokenLimits& limits = {});

}  // namespace korvant
