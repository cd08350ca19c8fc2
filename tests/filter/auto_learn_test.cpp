#include <gtest/gtest.h>

#include "filter/auto_learn.h"

namespace korvant {
namespace {

// Only the rules' own index and the filed verdict decide; lists and the learner cannot.
TEST(AutoLearn, LearnsOnlyWhenTheRulesAreSureAndTheFiledVerdictAgrees) {
  struct Case {
    const char* name;
    AutoLearnFacts facts;
    std::optional<MessageClass> learned;
  } cases[] = {
      {"rules sure of spam, filed as spam", {45.0, SpamLevel::Definitely}, MessageClass::Spam},
      {"rules sure of spam, the learner pulled it down", {45.0, SpamLevel::MostLikely}, std::nullopt},
      {"rules unsure, filed as spam (blacklist or learner)", {12.0, SpamLevel::Definitely}, std::nullopt},
      {"rules sure of ham, filed clean", {0.0, SpamLevel::Clean}, MessageClass::Ham},
      {"rules sure of ham, the learner pushed it up", {0.0, SpamLevel::Definitely}, std::nullopt},
      {"rules see spam, filed clean (whitelisted, forged Reply-To)", {9.5, SpamLevel::Clean}, std::nullopt},
      {"rules unsure, filed clean", {0.4, SpamLevel::Clean}, std::nullopt},
      {"rules sure of ham, the trusted results do not vouch for the From", {0.0, SpamLevel::Clean, true}, std::nullopt},
      {"rules sure of spam, the From unauthenticated", {45.0, SpamLevel::Definitely, true}, MessageClass::Spam},
  };
  for (const Case& c : cases) EXPECT_EQ(AutoLearnClass(c.facts), c.learned) << c.name;
}

}  // namespace
}  // namespace korvant
