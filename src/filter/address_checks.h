// Helpers of the sender, recipient, route and list checks. The checks themselves are the
// pipeline steps TSpamFilter::CheckSender, CheckRecipientLinks and CheckRoute.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace korvant {

class TSpamFilter;

// What follows the last "@", cut before the first blank; may be "".
std::string DomainOfAddress(std::string_view address);

// Local part "@" domain name; bracketed IP literals do not count.
bool IsValidAddress(std::string_view address);

// The address of one sender header value ("Name <a@b>" gives "a@b"), or "". Its domain,
// when new to `seen`, is tested for a mail exchanger (walking up to parent domains) and
// penalised without one, whether or not the address is valid. With `strict` an invalid
// address gives "".
std::string ExtractSenderAddress(TSpamFilter& filter, std::string_view value, bool strict, StringList& seen);

// A pattern that finds the address written with any one-to-five-character separators,
// in its own order (group 1) or domain first (group 2).
std::string FuzzyAddressPattern(std::string_view address);
// False only when FuzzyAddressPattern(address), searched caseless, cannot match `text`.
bool MayHoldFuzzyAddress(std::string_view text, std::string_view address);
// The longest address MayHoldFuzzyAddress judges (RFC 5321's longest path); the expression of
// any address up to this length compiles.
inline constexpr size_t kLongestPrefilteredAddress = 254;

// The list checks CheckSender runs for every distinct valid sender address.
void CheckInternalWhitelist(TSpamFilter& filter, const std::string& address);
void CheckInternalBlacklist(TSpamFilter& filter, const std::string& address);
void CheckExternalBlacklist(TSpamFilter& filter, const std::string& address);
// CheckInternalWhitelist where a trusted server wrote results: an entry counts only when it
// names the whole authenticated From address (or, beginning with "@", its domain or one above).
void CheckAuthenticatedWhitelist(TSpamFilter& filter, const std::string& address);

// The whole request the newsgroup search sends for `address` (host from the settings).
std::string NewsSearchUrl(std::string_view host, std::string_view address);

enum class Listing { Listed, NotListed, Unknown };

// Looks one IPv4 address up in the blacklists; adds the weights (divided by 3 when `near`)
// and the route indicator. Listed when some list lists it; Unknown when none does but a
// list's name server gave no answer.
Listing QueryBlacklists(TSpamFilter& filter, std::string_view address, bool near);

// Whether `queryName` resolves to an answer containing `expected` ("*": "127.0.0."):
// Unknown when the name servers gave no answer, which is no "not listed".
Listing IsListed(TSpamFilter& filter, std::string_view queryName, std::string_view expected);

// Whether the route checks may use the network: the switch is on and the filter is not offline.
bool UsesExternalBlacklists(const TSpamFilter& filter);

}  // namespace korvant
