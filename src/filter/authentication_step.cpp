// The provider's Authentication-Results: read before the sender checks (the whitelist asks
// whether the From is authenticated), and a failed DMARC scored after the route check.
#include <string>

#include "filter/spam_filter.h"
#include "rules/address_rules.h"

namespace korvant {

using namespace address_rules;

void TSpamFilter::ReadAuthentication() {
  SenderAuth = ReadSenderAuthentication(MessageLines, TrustedAuthserv);
}

void TSpamFilter::CheckDmarcPolicy() {
  if (!SenderAuth.dmarcFailed) return;
  double weight = 0;
  std::string_view ending;
  switch (SenderAuth.dmarcPolicy) {
    case DmarcPolicy::Reject: weight = kDmarcFailReject; ending = kDmarcFailRejectEnd; break;
    case DmarcPolicy::Quarantine: weight = kDmarcFailQuarantine; ending = kDmarcFailQuarantineEnd; break;
    case DmarcPolicy::None:
    case DmarcPolicy::Unknown: return;  // the domain's owner asked for nothing
  }
  const std::string indicator = std::string(kDmarcFailStart) + SenderAuth.fromDomain + std::string(ending);
  Indicators.push_back(indicator);
  IncreaseIndex(weight, indicator);
}

}  // namespace korvant
