// The list checks of one sender address: the user's whitelist, the built-in and the user's
// blacklist, and the newsgroup where spam sightings are reported.
#include <charconv>
#include <cstdint>
#include <string>

#include "base/pattern.h"
#include "filter/address_checks.h"
#include "filter/dns_lookup.h"
#include "filter/http_get.h"
#include "filter/spam_filter.h"
#include "rules/address_rules.h"

namespace korvant {

namespace {

using namespace address_rules;

// A line of nothing but blanks and control characters is no pattern.
bool IsBlankLine(const std::string& line) { return Trim(line).empty(); }

// Tests the user's lines in order until one matches; a matched list stays matched.
void MatchPersonalList(TSpamFilter& filter, const StringList& lines, const std::string& address, bool& flag) {
  for (const std::string& line : lines) {
    if (flag) return;
    if (IsBlankLine(line)) continue;
    flag = filter.MatchRule(line, address, 0, "");
  }
}

bool OnBuiltInList(TSpamFilter& filter, const std::string& address) {
  for (const std::string& entry : filter.BuiltInBlacklist)
    if (filter.MatchRule(entry, address, 0, "")) return true;
  return false;
}

void AddBadKarma(TSpamFilter& filter, const std::string& address) {
  filter.Indicators.push_back(std::string(kBadKarmaStart) + address + std::string(kBadKarmaEnd));
}

// The search page, or "" when there is no search host or the request failed in any way.
std::string SearchNewsgroup(TSpamFilter& filter, const std::string& address) {
  const NetworkOptions& network = filter.Network;
  if (network.NewsSearchHost.empty()) return {};
  OnlineTimer timed(filter);
  try {
    HttpGetRequest request;
    request.url = NewsSearchUrl(network.NewsSearchHost, address);
    request.userAgent = kSearchUserAgent;
    request.timeoutMs = network.HttpTimeoutMs;
    request.maxBytes = network.HttpMaxBytes;
    return HttpGet(request).value_or("");
  } catch (...) {
    return {};
  }
}

// The total of the page's result line; "0" when the page has none.
std::string SightingsOn(TSpamFilter& filter, const std::string& page) {
  if (page.empty()) return "0";
  PatternModifiers modifiers;
  modifiers.i = true;
  Pattern resultLine(kSearchResultLine, modifiers);
  const bool found = resultLine.Exec(page);
  filter.WarnIfLimitHit(resultLine);
  return found ? resultLine.Match(1) : "0";
}

int SightingsCount(const std::string& count) {
  int32_t value = 0;
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), value);
  if (error != std::errc() || end != count.data() + count.size()) return kUnreadableSightings;
  return value;
}

}  // namespace

void CheckInternalWhitelist(TSpamFilter& filter, const std::string& address) {
  ProcScope proc(filter, "CheckInternalWhitelist");
  MatchPersonalList(filter, filter.PersonalWhitelist, address, filter.Whitelisted);
}

// The built-in list scores; the user's list decides the verdict outright.
void CheckInternalBlacklist(TSpamFilter& filter, const std::string& address) {
  ProcScope proc(filter, "CheckInternalBlacklist");
  const bool builtInListed = OnBuiltInList(filter, address);
  MatchPersonalList(filter, filter.PersonalBlacklist, address, filter.Blacklisted);
  if (!builtInListed) return;
  AddBadKarma(filter, address);
  filter.IncreaseIndex(kBuiltInListed);
}

std::string NewsSearchUrl(std::string_view host, std::string_view address) {
  // The address goes in unchanged, without percent-encoding, the way the search was always asked.
  return "http://" + std::string(host) + std::string(kSearchPath) + "?" + std::string(kSearchQueryStart) +
         std::string(address) + std::string(kSearchQueryEnd);
}

void CheckExternalBlacklist(TSpamFilter& filter, const std::string& address) {
  ProcScope proc(filter, "CheckExternalBlacklist");
  if (!filter.Switches.EnableExternalGoogle || filter.Network.Offline) return;
  const std::string count = SightingsOn(filter, SearchNewsgroup(filter, address));
  if (count == "0") return;
  AddBadKarma(filter, address);
  filter.IncreaseIndex(SightingsCount(count) * kPerSighting);
}

}  // namespace korvant
