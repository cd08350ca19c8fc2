// CheckRoute: the Received headers from the oldest hop to the newest. Forged and
// "localhost" hops score without the network; with the blacklist switch on, every relay
// address is looked up in the DNS blacklists, listings at or after the recipient's own
// mail exchanger weigh a third, and a message every list answered for and none lists keeps
// a third of a high index.
#include <algorithm>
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

struct RouteState {
  bool forged = false;
  int forgedCount = 0;
  bool listed = false;
  bool unanswered = false;  // some list gave no answer, so "on no list" is not known
  StringList routeAddresses;  // distinct relay addresses, oldest hop first
};

void AddUnlessKnown(StringList& list, const std::string& item) {
  if (!item.empty() && IndexOfCaseless(list, item) < 0) list.push_back(item);
}

// The word between the first and the second blank ("from HOST by ...").
std::string HostWordOf(const std::string& header) {
  const size_t first = header.find(' ');
  if (first == std::string::npos) return {};
  const size_t second = header.find(' ', first + 1);
  if (second == std::string::npos) return {};
  return header.substr(first + 1, second - first - 1);
}

void CollectRelayAddresses(TSpamFilter& filter, const std::string& header, RouteState& state, Pattern& re) {
  re.SetExpression(kHostBrackets);
  const std::string host = re.Replace(DomainOfAddress(HostWordOf(header)), "");
  re.SetExpression(kResolvableHost);
  if (re.Exec(host)) {
    re.SetExpression(kDottedAddress);
    AddUnlessKnown(state.routeAddresses, re.Exec(host) ? host : ResolveHost(filter, host));
  } else {
    const std::string lower = LowerCase(host);
    if (lower.find("local") == std::string::npos && lower.find('.') == std::string::npos &&
        IndexOfCaseless(filter.Indicators, kInvalidHostIndicator) < 0) {
      filter.Indicators.emplace_back(kInvalidHostIndicator);
      filter.IncreaseIndex(kInvalidHost, kInvalidHostIndicator);
    }
  }
  re.SetExpression(kBracketedAddress);
  if (re.Exec(header)) {
    const std::string bracketed = re.Match();
    AddUnlessKnown(state.routeAddresses, bracketed.substr(1, bracketed.size() - 2));
  }
}

void ScoreHop(TSpamFilter& filter, const std::string& header, RouteState& state, Pattern& re) {
  const std::string lower = LowerCase(header);
  if (lower.find(kMayBeForged) != std::string::npos) {
    state.forged = true;
    ++state.forgedCount;
    filter.IncreaseIndex(kForgedHop, "hop marked as possibly forged");
  }
  if (lower.find(kLocalhost) != std::string::npos) {
    if (IndexOfCaseless(filter.Indicators, kLocalhostIndicator) < 0) filter.Indicators.emplace_back(kLocalhostIndicator);
    filter.IncreaseIndex(kLocalhostHop, kLocalhostIndicator);
  }
  if (UsesExternalBlacklists(filter)) CollectRelayAddresses(filter, header, state, re);
}

// Addresses of the mail exchangers of every recipient domain.
StringList ExchangerAddresses(TSpamFilter& filter) {
  StringList hosts;
  for (const std::string& domain : filter.RecipientDomains)
    for (std::string& host : SplitLines(LookupMX(filter, domain))) hosts.push_back(std::move(host));
  StringList addresses;
  Pattern dotted(kDottedAddress);
  for (const std::string& host : hosts) AddUnlessKnown(addresses, dotted.Exec(host) ? host : ResolveHost(filter, host));
  return addresses;
}

// From the oldest hop on; once the route reaches a recipient's exchanger, every later
// (newer) hop counts as the recipient's own side.
void QueryRouteAddresses(TSpamFilter& filter, RouteState& state) {
  const StringList exchangers = ExchangerAddresses(filter);
  bool near = false;
  for (const std::string& address : state.routeAddresses) {
    if (address.starts_with(kLoopbackPrefix)) continue;
    near = near || IndexOfCaseless(exchangers, address) >= 0;
    const Listing listing = QueryBlacklists(filter, address, near);
    state.listed = state.listed || listing == Listing::Listed;
    state.unanswered = state.unanswered || listing == Listing::Unknown;
  }
}

void CloseRoute(TSpamFilter& filter, const RouteState& state) {
  if (state.forged)
    filter.Indicators.emplace_back(state.forgedCount >= 2 ? kForgedTwiceIndicator : kForgedOnceIndicator);
  if (UsesExternalBlacklists(filter) && !state.listed && !state.unanswered && filter.SpamIndex >= kCutFrom) {
    // Only a run that asks the lists cuts: the lists' answers decide it.
    const TSpamFilter::NetworkScoring network(filter);
    filter.DecreaseIndex(filter.SpamIndex / kCutDivisor, "route on no blacklist: index cut");
  }
}

const std::string& ZoneOf(const BlacklistZones& zones, Blacklist list) {
  switch (list) {
    case Blacklist::SpamCop: return zones.SpamCop;
    case Blacklist::Spamhaus: return zones.Spamhaus;
    case Blacklist::Ordb: return zones.Ordb;
    case Blacklist::Dnsrbl: return zones.Dnsrbl;
    case Blacklist::Habeas: break;
  }
  return zones.Habeas;
}

// "1.2.3.4" gives "4.3.2.1." (with its trailing dot).
std::string ReversedQueryPrefix(std::string_view address) {
  std::string prefix;
  while (!address.empty()) {
    const size_t dot = address.rfind('.');
    const std::string_view part = dot == std::string_view::npos ? address : address.substr(dot + 1);
    prefix += std::string(part) + ".";
    address = dot == std::string_view::npos ? std::string_view() : address.substr(0, dot);
  }
  return prefix;
}

}  // namespace

bool UsesExternalBlacklists(const TSpamFilter& filter) {
  return filter.Switches.EnableExternalBlacklist && !filter.Network.Offline;
}

Listing IsListed(TSpamFilter& filter, std::string_view queryName, std::string_view expected) {
  const DnsAnswer answer = ResolveHostAnswer(filter, queryName);
  if (answer.result == DnsResult::Failed) return Listing::Unknown;
  const bool listed = answer.text.find(expected == "*" ? kAnyListedAnswer : expected) != std::string::npos;
  return listed ? Listing::Listed : Listing::NotListed;
}

Listing QueryBlacklists(TSpamFilter& filter, std::string_view address, bool near) {
  const TSpamFilter::NetworkScoring network(filter);
  const std::string prefix = ReversedQueryPrefix(address);
  const double divisor = near ? kNearDivisor : 1;
  bool found = false;
  bool unanswered = false;
  bool several = false;
  std::string names;
  for (const BlacklistRow& row : kBlacklists) {
    if (row.list == Blacklist::Habeas && !filter.HabeasMarked) continue;
    const std::string& zone = ZoneOf(filter.Network.Zones, row.list);
    if (zone.empty()) continue;  // a lapsed list is not asked: it might answer "listed" for all
    const Listing listing = IsListed(filter, prefix + zone, row.expected);
    unanswered = unanswered || listing == Listing::Unknown;
    if (listing == Listing::Unknown) continue;
    if (listing == Listing::NotListed) {
      if (row.unlistedWeight != 0)
        AddIncrement(filter, row.unlistedWeight / divisor, std::string(address) + " not on " + std::string(row.displayName));
      continue;
    }
    several = several || found;
    if (!names.empty()) names += ",";
    names += row.displayName;
    filter.IncreaseIndex(row.weight / divisor, std::string(address) + " on " + std::string(row.displayName));
    found = true;
  }
  if (found)
    filter.Indicators.push_back(std::string(kRouteIndicatorStart) + std::string(address) +
                                std::string(several ? kRouteIndicatorSeveral : kRouteIndicatorOne) + names +
                                std::string(kRouteIndicatorEnd));
  if (found) return Listing::Listed;
  return unanswered ? Listing::Unknown : Listing::NotListed;
}

void TSpamFilter::CheckRoute() {
  ProcScope proc(*this, "CheckRoute");
  RouteState state;
  try {
    Pattern re;
    for (auto hop = ReceivedHeaders.rbegin(); hop != ReceivedHeaders.rend(); ++hop) ScoreHop(*this, *hop, state, re);
    if (UsesExternalBlacklists(*this) && !ReceivedHeaders.empty()) QueryRouteAddresses(*this, state);
  } catch (...) {
    CloseRoute(*this, state);  // the verdict still gets the forged-route indicator and the cut
    throw;
  }
  CloseRoute(*this, state);
}

}  // namespace korvant
