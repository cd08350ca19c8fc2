// The provider's Authentication-Results: read before the sender checks (the whitelist asks
// whether the From is authenticated), and a failed DMARC scored after the route check.
#include <string>
#include <string_view>

#include "base/text.h"
#include "filter/spam_filter.h"
#include "rules/address_rules.h"

namespace korvant {

using namespace address_rules;

namespace {
// The header block, up to and with the empty line that ends it: the message itself is held
// once and its body is not split for the header fields read here.
StringList HeaderBlockLines(std::string_view message) {
  StringList lines;
  TextLineReader reader(message);
  for (std::string_view line; reader.Next(line);) {
    lines.emplace_back(line);
    if (line.empty()) break;
  }
  return lines;
}
}  // namespace

void TSpamFilter::ReadAuthentication() {
  SenderAuth = ReadSenderAuthentication(HeaderBlockLines(MessageText), TrustedAuthserv);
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
