#include <gtest/gtest.h>

#include "filter/auto_learn.h"

namespace korvant {
namespace {

// The rules and the learner must both be sure on the same side, and the filed verdict agree;
// ham also needs a From a trusted server vouched for. Lists cannot make it learn.
TEST(AutoLearn, LearnsOnlyWhenTheRulesAndTheLearnerAgreeWidely) {
  struct Case {
    const char* name;
    AutoLearnFacts facts;
    std::optional<MessageClass> learned;
  } cases[] = {
      {"rules and learner sure of spam, filed as spam", {45.0, 0.999, SpamLevel::Definitely}, MessageClass::Spam},
      {"rules sure of spam, learner silent", {45.0, std::nullopt, SpamLevel::Definitely}, std::nullopt},
      {"rules sure of spam, learner unsure", {45.0, 0.9, SpamLevel::Definitely}, std::nullopt},
      {"rules sure of spam, learner says ham", {45.0, 0.001, SpamLevel::Definitely}, std::nullopt},
      {"rules sure of spam, the learner pulled it down", {45.0, 0.999, SpamLevel::MostLikely}, std::nullopt},
      {"rules unsure, filed as spam (blacklist or learner)", {12.0, 0.999, SpamLevel::Definitely}, std::nullopt},
      {"rules and learner sure of spam, the From unauthenticated", {45.0, 0.999, SpamLevel::Definitely, false},
       MessageClass::Spam},
      {"rules and learner sure of ham, From authenticated, filed clean", {0.0, 0.001, SpamLevel::Clean, true},
       MessageClass::Ham},
      // The fault this guards against: plain spam no printed pattern matches has a rules'
      // index of 0, and was learned as ham on that alone.
      {"rules' index 0 alone, filed clean", {0.0, std::nullopt, SpamLevel::Clean, true}, std::nullopt},
      {"rules' index 0, the learner sees spam", {0.0, 0.97, SpamLevel::Clean, true}, std::nullopt},
      {"rules' index 0, learner sure of ham, From not authenticated", {0.0, 0.001, SpamLevel::Clean, false},
       std::nullopt},
      {"rules sure of ham, the learner pushed it up", {0.0, 0.001, SpamLevel::Definitely, true}, std::nullopt},
      {"rules see spam, filed clean (whitelisted, forged Reply-To)", {9.5, 0.001, SpamLevel::Clean, true},
       std::nullopt},
      {"rules unsure, filed clean", {0.4, 0.001, SpamLevel::Clean, true}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AutoLearnClass(c.facts), c.learned) << c.name;
}

}  // namespace
}  // namespace korvant
