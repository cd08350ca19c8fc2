// When the filter may learn a message by itself. Mail a sender can shape must not teach
// the learner that such mail is fine: a personal list matches addresses any sender can
// forge (From, Reply-To, Return-Path), the learner's own verdict would only confirm itself,
// and the rules' index alone is wrong on a share of spam (a plain-text message with no
// printed pattern scores 0). So the rules and the learner must both be sure, and the
// verdict as filed must agree; ham must also come from a From a trusted server vouched for.
#pragma once

#include <optional>

#include "learn/token_store.h"
#include "store/settings.h"

namespace korvant {

struct AutoLearnFacts {
  double ruleIndex = 0;  // the index before the learning step; the personal lists play no part in it
  std::optional<double> learnerProbability;  // the learner's score; none while it is silent
  SpamLevel finalLevel = SpamLevel::Clean;   // the verdict as filed, learning and lists included
  // A server the account trusts wrote authentication results, and they vouch for the From.
  bool fromAuthenticated = false;
};

// Rule indexes trusted enough to learn from, when the learner agrees. Measured on 600
// sorted ham and 471 spam: newsletters reach an index of 30.7 through their linked images,
// so spam is learned only above all of them; ham only at an index of 0 or below.
inline constexpr double kAutoSpamIndex = 40.0;
inline constexpr double kAutoHamIndex = 0.0;
// The learner must be at least this sure on the same side.
inline constexpr double kAutoSpamLearner = 0.99;
inline constexpr double kAutoHamLearner = 0.01;

// Spam, ham, or nothing to learn.
std::optional<MessageClass> AutoLearnClass(const AutoLearnFacts& facts);

}  // namespace korvant
