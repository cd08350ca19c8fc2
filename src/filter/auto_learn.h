// When the filter may learn a message by itself. Mail a sender can shape must not teach
// the learner that such mail is fine: a personal list matches addresses any sender can
// forge (From, Reply-To, Return-Path), and the learner's own verdict would only confirm
// itself. So the rules' index alone must be sure, and the verdict as filed must agree.
#pragma once

#include <optional>

#include "learn/token_store.h"
#include "store/settings.h"

namespace korvant {

struct AutoLearnFacts {
  double ruleIndex = 0;  // the index before the learning step; the personal lists play no part in it
  SpamLevel finalLevel = SpamLevel::Clean;  // the verdict as filed, learning and lists included
  // A server the account trusts wrote authentication results, and they do not vouch for the
  // From: clean-looking mail from a forged sender must not teach that its kind is ham.
  bool fromUnauthenticated = false;
};

// Rule indexes trusted enough to learn from without asking anyone. Measured on 600 sorted
// ham and 471 spam: newsletters reach an index of 30.7 through their linked images while
// no spam passes 27.2, so no index of that range is safe and spam is learned
// automatically only above all of them; no spam stays at or below kAutoHamIndex
// (against 89 ham).
inline constexpr double kAutoSpamIndex = 40.0;
inline constexpr double kAutoHamIndex = 0.0;

// Spam, ham, or nothing to learn.
std::optional<MessageClass> AutoLearnClass(const AutoLearnFacts& facts);

}  // namespace korvant
