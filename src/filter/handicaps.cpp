// CheckHandicaps: the sender domains' reputation, asked of and taught to the owner's database.
#include <algorithm>

#include "filter/spam_filter.h"

namespace korvant {

namespace {
constexpr double kSelfAddressedWeight = 0.3;
constexpr double kReputationWeight = 0.75;
}  // namespace

void TSpamFilter::CheckHandicaps() {
  // A domain that also receives the message says nothing about its sender's reputation.
  const size_t before = SenderDomains.size();
  std::erase_if(SenderDomains, [this](const std::string& domain) {
    return std::find(RecipientDomains.begin(), RecipientDomains.end(), domain) != RecipientDomains.end();
  });
  if (SenderDomains.size() < before) IncreaseIndex(kSelfAddressedWeight, "reputation: sender = recipient domain");

  for (const std::string& domain : SenderDomains) {
    const uint8_t answer = CallHandicapCheck(domain);
    if (answer == kHandicapGoodSender) DecreaseIndex(kReputationWeight, "reputation: good sender domain " + domain);
    if (answer == kHandicapBadSender) IncreaseIndex(kReputationWeight, "reputation: bad sender domain " + domain);
  }
  // Taught before the indicator bonus, the clamp and the list overrides of the verdict. Where
  // a trusted server wrote results, only a domain they vouch for earns a good name: a forged
  // sender would otherwise lend its clean message to the domain it forged.
  const SpamLevel level = SpamLevelOf(SpamIndex);
  const bool goodMessage = level <= SpamLevel::Possibly;
  for (const std::string& domain : SenderDomains) {
    if (goodMessage && SenderAuth.ResultsAvailable() && !SenderAuth.AuthenticatesDomain(domain)) continue;
    CallHandicapTeach(domain, level);
  }
}

}  // namespace korvant
