// CheckSender: every distinct sender address of the message, its domain's mail exchanger,
// a few address rules, the sender domains for later steps, and the list checks.
#include <string>

#include "base/pattern.h"
#include "filter/address_checks.h"
#include "filter/dns_lookup.h"
#include "filter/rule_runner.h"
#include "filter/spam_filter.h"
#include "rules/address_rules.h"

namespace korvant {

namespace {

using namespace address_rules;

// Longer names are no DNS names; the name servers would refuse them unasked.
constexpr size_t kLongestDomainName = 253;

std::string Text(std::string_view text) { return std::string(text); }

// The domain or, failing it, one of its parents takes mail. None only when every name
// asked was answered; a name server that did not answer leaves it Unknown. A name without
// a dot (a top-level label, "localhost") and an address literal are no DNS names: never asked.
MailServer MailServerOfDomainOrParent(TSpamFilter& filter, std::string_view domain) {
  MailServer found = MailServer::None;
  if (domain.starts_with('[')) return found;
  for (const std::string& name : MailExchangerCandidates(domain)) {
    if (name.size() > kLongestDomainName) continue;
    const MailServer server = MailServerOf(filter, name);
    if (server == MailServer::Exists) return server;
    if (server == MailServer::Unknown) found = server;
  }
  return found;
}

// Once per domain and message.
void TestMailExchanger(TSpamFilter& filter, const std::string& domain, StringList& seen) {
  if (domain.empty()) return;
  const std::string lower = LowerCase(domain);
  if (IndexOfCaseless(seen, lower) >= 0) return;
  seen.push_back(lower);
  if (filter.Network.Offline) return;  // no network: the test is skipped, not failed
  if (MailServerOfDomainOrParent(filter, domain) != MailServer::None) return;
  const std::string indicator = Text(kMxIndicatorStart) + lower + Text(kMxIndicatorEnd);
  if (IndexOfCaseless(filter.Indicators, indicator) < 0) filter.Indicators.push_back(indicator);
  const TSpamFilter::NetworkScoring network(filter);
  filter.IncreaseIndex(kNoMailExchanger, indicator);
}

// ---- The address rules, in evaluation order ----

using SenderRule = void (*)(TSpamFilter&, const std::string&);

struct PlainSenderRule {
  std::string_view pattern;
  std::string_view indicator;
  double increment;
  std::string_view name;  // for the record of index changes
};
constexpr PlainSenderRule kInvestorRule{kInvestor, kInvestorIndicator, kInvestorIncrement, kInvestorIndicator};
constexpr PlainSenderRule kListAddressRule{kListAddress, "", kListAddressIncrement, "mailing-list sender address"};
constexpr PlainSenderRule kBizDomainRule{kBizDomain, "", kBizDomainIncrement, "sender at a .biz domain"};

template <const PlainSenderRule& Rule>
void ScorePlain(TSpamFilter& filter, const std::string& address) {
  if (filter.MatchRule(Rule.pattern, address, 0, Rule.indicator)) AddIncrement(filter, Rule.increment, Rule.name);
}

// Once per message, however many bounces are among the senders.
void ScoreMailerDaemon(TSpamFilter& filter, const std::string& address) {
  if (IndexOfCaseless(filter.Indicators, kMailerDaemonIndicator) >= 0) return;
  if (filter.MatchRule(kMailerDaemon, address, 0, kMailerDaemonIndicator))
    AddIncrement(filter, kMailerDaemonIncrement, kMailerDaemonIndicator);
}

void ScoreFreeMailLocalPart(TSpamFilter& filter, const std::string& address) {
  const std::string indicator = Text(kFreeMailIndicatorStart) + address + Text(kFreeMailIndicatorMiddle) +
                                Text(kFreeMailDomainPlain) + Text(kFreeMailIndicatorEnd);
  if (filter.MatchRule(Text(kFreeMailOddLocalPart) + Text(kFreeMailDomain), address, 0, indicator)) {
    AddIncrement(filter, kFreeMailOddLocalPartIncrement, indicator);
    return;
  }
  const bool htmlOnly = IndexOfCaseless(filter.ContentTypes, "text/html") >= 0 &&
                        IndexOfCaseless(filter.ContentTypes, "text/plain") < 0;
  if (address.find(kFreeMailDomainPlain) != std::string::npos && htmlOnly)
    AddIncrement(filter, kFreeMailHtmlOnlyIncrement, "free-mail sender of an HTML-only posting");
}

// A group of the mailing-list service, and more so when the subject carries the group's
// name as its tag. The local part goes into the pattern as it stands.
void ScoreGroupsService(TSpamFilter& filter, const std::string& address) {
  const std::string service = Text(kGroupsServiceStart) + Text(kGroupsHostDomain) + Text(kGroupsServiceMiddle) +
                              Text(kGroupsShortDomain) + Text(kGroupsServiceEnd);
  if (!filter.MatchRule(service, address, 0, "")) return;
  AddIncrement(filter, kGroupsServiceIncrement, "sender is a group of the mailing-list service");
  const std::string local = address.substr(0, address.find('@'));
  if (!local.empty() && filter.MatchRule(Text(kSubjectTagStart) + local, filter.Subject, 0, ""))
    AddIncrement(filter, kSubjectTagIncrement, "the group's name tags the subject");
}

constexpr SenderRule kSenderRules[] = {
    ScoreMailerDaemon,  ScoreFreeMailLocalPart,        ScorePlain<kInvestorRule>,
    ScoreGroupsService, ScorePlain<kListAddressRule>, ScorePlain<kBizDomainRule>,
};

}  // namespace

std::string DomainOfAddress(std::string_view address) {
  const size_t at = address.rfind('@');
  std::string_view rest = at == std::string_view::npos ? address : address.substr(at + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

bool IsValidAddress(std::string_view address) {
  try {
    PatternModifiers modifiers;
    modifiers.i = true;
    Pattern valid(kValidAddress, modifiers);
    return valid.Exec(address);
  } catch (...) {
    return false;
  }
}

std::string ExtractSenderAddress(TSpamFilter& filter, std::string_view value, bool strict, StringList& seen) {
  std::string address = Trim(value);
  if (address.empty()) return {};
  if (address.back() == '>') {
    const size_t open = address.rfind('<');
    if (open == std::string::npos) return {};
    address = address.substr(open + 1);  // everything up to the last "<" goes
    address.pop_back();
  }
  TestMailExchanger(filter, DomainOfAddress(address), seen);
  return IsValidAddress(address) || !strict ? address : std::string();
}

void TSpamFilter::CheckSender() {
  ProcScope proc(*this, "CheckSender");
  StringList seen;  // lower-cased addresses handled and domains tested, for this call
  for (const std::string& entry : SenderAddresses) {
    const std::string address = ExtractSenderAddress(*this, entry, true, seen);
    if (address.empty() || IndexOfCaseless(seen, address) >= 0) continue;
    seen.push_back(LowerCase(address));
    const std::string domain = LowerCase(DomainOfAddress(address));
    if (IndexOfCaseless(SenderDomains, domain) < 0) SenderDomains.push_back(domain);
    for (SenderRule rule : kSenderRules) rule(*this, address);
    CheckInternalWhitelist(*this, address);
    CheckInternalBlacklist(*this, address);
    CheckExternalBlacklist(*this, address);
  }
  // Said once, and only when no authenticated address made up for it.
  if (!Whitelisted && !SenderAuth.whitelistRefusal.empty()) Indicators.push_back(SenderAuth.whitelistRefusal);
}

}  // namespace korvant
