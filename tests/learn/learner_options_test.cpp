// The options that the rare-token measurements compare: off by default, and doing what
// they say when on, so that a measured table can be measured again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "learn/classifier.h"
#include "learn/tokenizer.h"

namespace korvant {
namespace {

TEST(ClassifierOptions, TokensBelowTheMinimumCountHaveNoVote) {
  // Two rare spam tokens and one common ham token.
  const std::vector<TokenCounts> tokens = {{2, 0}, {1, 0}, {0, 40}};
  ClassifierParams params;
  EXPECT_GT(SpamProbability(std::span(tokens).first(2), 100, 100, params), 0.9) << "rare tokens vote by default";
  params.minMessages = 3;
  EXPECT_DOUBLE_EQ(SpamProbability(std::span(tokens).first(2), 100, 100, params), 0.5);
  EXPECT_LT(SpamProbability(tokens, 100, 100, params), 0.1) << "the common token still votes";
}

TEST(TokenizerOptions, WordPairsOnlyWhenAskedAndNeverAcrossParts) {
  MessageEvidence e;
  e.messageText =
      "From: a@example.test\r\nSubject: hi\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nfree cash now\r\n--b\r\nContent-Type: text/plain\r\n\r\nagain today\r\n--b--\r\n";
  auto has = [](const std::vector<std::string>& tokens, const char* token) {
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
  };
  EXPECT_FALSE(has(Tokenize(e), "pair:free cash"));
  TokenLimits limits;
  limits.wordPairs = true;
  const std::vector<std::string> tokens = Tokenize(e, limits);
  EXPECT_TRUE(has(tokens, "free"));
  EXPECT_TRUE(has(tokens, "pair:free cash"));
  EXPECT_TRUE(has(tokens, "pair:cash now"));
  EXPECT_TRUE(has(tokens, "pair:again today"));
  EXPECT_FALSE(has(tokens, "pair:now again"));
}

}  // namespace
}  // namespace korvant
