// The list checks of one sender address: the user's whitelist, the built-in and the user's
// blacklist, and the newsgroup where spam sightings are reported.
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/pattern.h"
#include "base/pattern_prefilter.h"
#include "filter/address_checks.h"
#include "filter/dns_lookup.h"
#include "filter/http_get.h"
#include "filter/spam_filter.h"
#include "rules/address_rules.h"

namespace korvant {

namespace {

using namespace address_rules;

// Tests the user's lines in order until one matches; a matched list stays matched (a line of
// nothing but blanks and control characters is no pattern).
void MatchPersonalList(TSpamFilter& filter, const StringList& lines, const std::string& address, bool& flag) {
  for (const std::string& line : lines) {
    if (flag) return;
    if (IsBlank(line)) continue;
    flag = filter.MatchRule(line, address, 0, "");
  }
}

// The text a pattern made only of letters, digits, "_" and the escapes "\.", "\@", "\-"
// stands for, lower-cased; nullopt for any other pattern. The built-in entries are all of
// this kind.
std::optional<std::string> LiteralOfPlainPattern(std::string_view pattern) {
  std::string literal;
  literal.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (IsAsciiWordByte(c)) {
      literal += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (c == '\\' && i + 1 < pattern.size() && std::string_view(".@-").find(pattern[i + 1]) != std::string_view::npos) {
      literal += pattern[++i];
    } else {
      return std::nullopt;
    }
  }
  if (literal.empty()) return std::nullopt;
  return literal;
}

// The built-in list is tried for every sender address of every message, so its entries are
// read once: a prefilter over all of them picks the few that may match, and a plain entry is
// then looked for as a substring of the address with ASCII letters folded (the caseless
// unanchored search of such a pattern finds exactly that: 1252 folding pairs no ASCII letter
// with another byte). Any other entry goes to MatchRule.
class BuiltInListMatcher {
 public:
  explicit BuiltInListMatcher(const StringList& entries) : entries_(entries), prefilter_(Views(entries), true) {
    for (const std::string& entry : entries_) literals_.push_back(LiteralOfPlainPattern(entry));
  }

  const StringList& Entries() const { return entries_; }

  bool Matches(TSpamFilter& filter, const std::string& address) const {
    std::string folded = address;
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::vector<bool> candidates = prefilter_.Candidates(address);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!candidates[i]) continue;
      if (literals_[i] ? folded.find(*literals_[i]) != std::string::npos : filter.MatchRule(entries_[i], address, 0, ""))
        return true;
    }
    return false;
  }

 private:
  static std::vector<std::string_view> Views(const StringList& entries) {
    return std::vector<std::string_view>(entries.begin(), entries.end());
  }

  StringList entries_;
  PatternPrefilter prefilter_;
  std::vector<std::optional<std::string>> literals_;
};

// One matcher per distinct list, kept for the process (filters normally all hold the
// shipped list, found without comparing it). Never destroyed: worker threads may still
// filter while the process exits.
const BuiltInListMatcher& MatcherOf(const StringList& entries) {
  static auto* const matchers = new std::vector<std::unique_ptr<BuiltInListMatcher>>;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static const BuiltInListMatcher* shipped = nullptr;
  if (&entries == &BuiltInBlacklistPatterns() && shipped) return *shipped;
  const BuiltInListMatcher* found = nullptr;
  for (const auto& matcher : *matchers) {
    if (matcher->Entries() != entries) continue;
    found = matcher.get();
    break;
  }
  if (!found) found = matchers->emplace_back(std::make_unique<BuiltInListMatcher>(entries)).get();
  if (&entries == &BuiltInBlacklistPatterns()) shipped = found;
  return *found;
}

bool OnBuiltInList(TSpamFilter& filter, const std::string& address) {
  return MatcherOf(*filter.BuiltInBlacklist).Matches(filter, address);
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

// Where a trusted server wrote results, a forged sender header must not decide the verdict:
// an entry counts only for the authenticated From address, named in full. Mail without such
// results (no trusted server, or a message that never passed the provider's checks) is judged
// as always.
void CheckInternalWhitelist(TSpamFilter& filter, const std::string& address) {
  ProcScope proc(filter, "CheckInternalWhitelist");
  if (filter.SenderAuth.ResultsAvailable()) {
    CheckAuthenticatedWhitelist(filter, address);
    return;
  }
  MatchPersonalList(filter, filter.PersonalWhitelist, address, filter.Whitelisted);
}

// The built-in list scores; the user's list decides the verdict outright.
void CheckInternalBlacklist(TSpamFilter& filter, const std::string& address) {
  ProcScope proc(filter, "CheckInternalBlacklist");
  const bool builtInListed = OnBuiltInList(filter, address);
  MatchPersonalList(filter, filter.PersonalBlacklist, address, filter.Blacklisted);
  if (!builtInListed) return;
  AddBadKarma(filter, address);
  filter.IncreaseIndex(kBuiltInListed, "sender on the built-in blacklist");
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
  const TSpamFilter::NetworkScoring network(filter);
  filter.IncreaseIndex(SightingsCount(count) * kPerSighting, "sender sighted in the spam newsgroup");
}

}  // namespace korvant
