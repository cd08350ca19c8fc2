// The learner's reading of a message: arbitrary message bytes parsed and decoded as the
// learning filter reads them (header values, Received lines, parts, character sets, visible
// HTML text, link hosts) and cut into tokens, with small caps so they are reached.
// Properties: no crash, at most the cap of tokens, and the hashes the filter looks up are
// those of the tokens `learn` would store.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "learn/evidence.h"
#include "learn/token_hash.h"
#include "learn/tokenizer.h"

using namespace korvant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MessageEvidence evidence;
  evidence.messageText.assign(reinterpret_cast<const char*>(data), size);
  TokenLimits limits;
  limits.maxTokens = 300;
  limits.maxLinks = 20;
  const std::vector<uint64_t> hashes = TokenHashes(evidence, limits);
  const std::vector<std::string> tokens = Tokenize(evidence, limits);
  KORVANT_FUZZ_CHECK(hashes.size() <= limits.maxTokens && hashes.size() == tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) KORVANT_FUZZ_CHECK(hashes[i] == TokenHash(tokens[i]));
  return 0;
}
