// CheckRecipientLinks: many recipients at similar domains, the recipient domains for later
// steps, and the recipients' own addresses hidden in links or the subject (tracking links
// made for one recipient).
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/pattern.h"
#include "filter/address_checks.h"
#include "filter/analysis_limits.h"
#include "filter/spam_filter.h"
#include "rules/address_rules.h"

namespace korvant {

namespace {

using namespace address_rules;

PatternModifiers Caseless() {
  PatternModifiers modifiers;
  modifiers.i = true;
  return modifiers;
}

std::string Text(std::string_view text) { return std::string(text); }

// A recipient domain as first met in the sorted address list: written as in the smallest
// address (ignoring case) that has it.
struct DomainSeen {
  std::string domain;
  std::string firstAddress;  // lower case
};

struct RecipientList {
  StringList addresses;  // the first kMaxAnalysedRecipients, in header order
  size_t count = 0;      // all of them
  StringList domains;    // distinct, of all of them, in the order of the sorted addresses (the first ones)
};

StringList DomainsInAddressOrder(std::unordered_map<std::string, DomainSeen>& seen) {
  std::vector<DomainSeen*> order;
  for (auto& [key, domain] : seen) order.push_back(&domain);
  const auto kept = order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), kMaxAnalysedRecipientDomains));
  std::partial_sort(order.begin(), kept, order.end(),
                    [](const DomainSeen* a, const DomainSeen* b) { return a->firstAddress < b->firstAddress; });
  StringList domains;
  for (auto domain = order.begin(); domain != kept; ++domain) domains.push_back((*domain)->domain);
  return domains;
}

// Every match in every recipient header, left to right; duplicates stay. Only the pattern
// text and the search for hidden addresses cost more than linear time, so every address
// still counts and gives its domain.
RecipientList RecipientAddresses(const StringList& recipients) {
  RecipientList list;
  std::unordered_map<std::string, DomainSeen> seen;  // by lower-case domain: the domain list ignores case
  Pattern address(kRecipientAddress, Caseless());
  for (const std::string& entry : recipients) {
    for (bool found = address.Exec(entry); found; found = address.ExecNext()) {
      std::string match = address.Match();
      std::string domain = DomainOfAddress(match);
      std::string lower = LowerCase(match);
      if (!domain.empty()) {
        auto [known, added] = seen.try_emplace(LowerCase(domain), DomainSeen{domain, lower});
        if (!added && lower < known->second.firstAddress) known->second = {domain, lower};
      }
      ++list.count;
      if (list.addresses.size() < kMaxAnalysedRecipients) list.addresses.push_back(std::move(match));
    }
  }
  list.domains = DomainsInAddressOrder(seen);
  return list;
}

void SortCaseless(StringList& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return LowerCase(a) < LowerCase(b); });
}

std::string JoinWithCommas(const StringList& list) {
  std::string text;
  for (const std::string& item : list) {
    if (!text.empty()) text += ',';
    text += item;
  }
  return text;
}

// The rows differ only in the least count of their last repeat, the last row's being the
// smallest: a text its expression cannot match, no row can, so one search answers for all
// (the usual case). Where the rows find no match they search the same paths as the last
// row, so a search that gave up on a limit decides nothing and the rows run as before.
bool SomeSimilarDomainsRowMayMatch(std::string_view joined) {
  Pattern leastCount(kSimilarDomains.back().pattern, Caseless());
  try {
    return leastCount.Exec(joined) || leastCount.LimitHit();
  } catch (...) {
    return true;  // the rows meet the same error themselves
  }
}

void ScoreSimilarDomains(TSpamFilter& filter, const StringList& addresses, double n) {
  const std::string joined = JoinWithCommas(addresses);
  if (!SomeSimilarDomainsRowMayMatch(joined)) return;
  for (const SimilarDomainsRow& row : kSimilarDomains) {
    if (!filter.MatchRule(row.pattern, joined, n * row.repeatWeightPerRecipient, row.indicator)) continue;
    filter.IncreaseIndex(n * row.incrementPerRecipient, row.indicator);
    return;
  }
}

void CollectRecipientDomains(TSpamFilter& filter, const StringList& domains) {
  for (const std::string& domain : domains)
    if (IndexOfCaseless(filter.RecipientDomains, domain) < 0) filter.RecipientDomains.push_back(domain);
}

void AddOnce(StringList& indicators, const std::string& indicator) {
  if (IndexOfCaseless(indicators, indicator) < 0) indicators.push_back(indicator);
}

// The highest group of the last match that took part: 1 in the address's own order,
// 2 when the domain comes first.
size_t HighestGroupMatched(const Pattern& re) {
  for (size_t group = re.SubExprCount(); group > 0; --group)
    if (re.MatchPos(group) != Pattern::npos) return group;
  return 0;
}

// The recipient's fuzzy expression, compiled only for a text that may hold the address: most
// recipients appear nowhere, and compiling their expression cost more than the rest.
class HiddenAddressSearch {
 public:
  HiddenAddressSearch(Pattern& re, const std::string& recipient) : re_(re), recipient_(recipient) {}

  bool Found(std::string_view text) {
    if (!MayHoldFuzzyAddress(text, recipient_)) return false;
    if (!expressionSet_) re_.SetExpression(FuzzyAddressPattern(recipient_));
    expressionSet_ = true;
    return re_.Exec(text);
  }

 private:
  Pattern& re_;
  const std::string& recipient_;
  bool expressionSet_ = false;
};

void SearchHiddenAddresses(TSpamFilter& filter, const StringList& addresses) {
  Pattern re(kRecipientAddress, Caseless());
  for (const std::string& recipient : addresses) {
    HiddenAddressSearch search(re, recipient);
    const std::string ownMailto = "mailto:" + LowerCase(recipient);
    for (const std::string& link : filter.Links) {
      if (!search.Found(link) || LowerCase(link) == ownMailto) continue;
      const std::string indicator = Text(kRecipientIndicatorStart) + recipient + Text(kRecipientInLinkEnd);
      AddOnce(filter.Indicators, indicator);
      filter.IncreaseIndex(kRecipientInLink, indicator);
    }
    if (search.Found(filter.Subject)) {
      const std::string indicator = Text(kRecipientIndicatorStart) + recipient + Text(kRecipientInSubjectEnd);
      AddOnce(filter.Indicators, indicator);
      filter.IncreaseIndex(static_cast<double>(HighestGroupMatched(re)) * kRecipientInSubjectPerGroup, indicator);
    }
  }
}

std::string LooseSeparators(std::string_view text) {
  std::string pattern;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      pattern += c;
    else
      pattern += ".{1,5}";
  }
  return pattern;
}

}  // namespace

std::string FuzzyAddressPattern(std::string_view address) {
  const std::string lower = LowerCase(address);
  const size_t at = lower.find('@');
  const std::string local = at == std::string::npos ? std::string() : lower.substr(0, at);
  const std::string domain = at == std::string::npos ? lower : lower.substr(at + 1);
  return "(" + LooseSeparators(lower) + ")|(" + LooseSeparators(domain + "@" + local) + ")";
}

namespace {

bool IsLowerAlphaNumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char FoldAsciiLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` holds `run` (lower-case letters and digits) under the caseless search: an
// ASCII letter matches itself in either case and nothing else (code page 1252 folding pairs
// no ASCII letter with another byte), a digit only itself.
bool HoldsCaseless(std::string_view text, std::string_view run) {
  return std::search(text.begin(), text.end(), run.begin(), run.end(),
                     [](char t, char r) { return FoldAsciiLetter(t) == r; }) != text.end();
}

}  // namespace

// Both alternatives of FuzzyAddressPattern hold every run of letters and digits of the
// lower-case address as a literal, so a text lacking one cannot match. A longer address is
// always searched: its expression might not compile, and the search's exception must come
// as before.
bool MayHoldFuzzyAddress(std::string_view text, std::string_view address) {
  if (address.size() > kLongestPrefilteredAddress) return true;
  const std::string lower = LowerCase(address);
  for (size_t start = 0; start < lower.size();) {
    size_t end = start;
    while (end < lower.size() && IsLowerAlphaNumeric(lower[end])) ++end;
    if (end > start && !HoldsCaseless(text, std::string_view(lower).substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

void TSpamFilter::CheckRecipientLinks() {
  ProcScope proc(*this, "CheckRecipientLinks");
  RecipientList recipients = RecipientAddresses(Recipients);
  if (recipients.count >= 2) {
    const double n = static_cast<double>(recipients.count);
    IncreaseIndex(n * kPerRecipient, "several recipients");
    SortCaseless(recipients.addresses);
    ScoreSimilarDomains(*this, recipients.addresses, n);
  }
  CollectRecipientDomains(*this, recipients.domains);
  try {
    SearchHiddenAddresses(*this, recipients.addresses);
  } catch (...) {
    // A search that fails ends the search; what it found so far stands.
  }
}

}  // namespace korvant
