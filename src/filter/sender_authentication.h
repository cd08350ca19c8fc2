// Whether a message's From address is vouched for: by the Authentication-Results a server the
// account trusts wrote at the top of the message (its provider, when the message arrived).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "store/authserv_trust.h"

namespace korvant {

enum class DmarcPolicy { Unknown, None, Quarantine, Reject };

// One header of the trusted block, for explanations.
struct UsedResultHeader {
  size_t line = 0;   // 1-based line of the message where the field starts
  std::string text;  // the field unfolded, shortened for display
  bool readable = false;
};

struct SenderAuthentication {
  // The account trusts some server: its results are looked for.
  bool trustConfigured = false;
  // The id of the topmost readable result header ("" for one without id); nothing without any.
  std::optional<std::string> topmostAuthservId;
  // The topmost result header of a trusted id and the headers of that id directly below it,
  // top first; empty: none.
  std::vector<UsedResultHeader> used;
  std::string fromAddress;  // the From field's one address; empty when it holds none or several
  std::string fromDomain;   // its domain, lower case
  bool fromAuthenticated = false;
  // How the From was authenticated, or why not ("dmarc=pass", "dmarc=fail (p=reject)", ...).
  std::string verdict;
  // The message failed DMARC; the policy the trusted header reports for its domain.
  bool dmarcFailed = false;
  DmarcPolicy dmarcPolicy = DmarcPolicy::Unknown;
  // Lower case: the From domain when authenticated, DKIM signers and SPF envelope domains
  // that passed.
  StringList authenticatedDomains;
  // The whitelist matched a sender address but could not count it; the indicator says why.
  std::string whitelistRefusal;
  // Whitelist entries that could not be read as patterns, one note each, for the user.
  StringList whitelistNotes;
  // Whitelist entries that matched a sender address: read as an address or a pattern, and
  // whether they named all of it. For explanations.
  StringList whitelistMatches;

  // A trusted server wrote results for this message (read or not: an unreadable block
  // authenticates nothing, it does not count as absent). Then the whitelist counts only an
  // authenticated From, and only authenticated senders are learned from as good.
  bool ResultsAvailable() const { return !used.empty(); }
  // The address is the authenticated From address.
  bool AuthenticatesAddress(std::string_view address) const;
  // The domain shares its registrable domain with an authenticated one.
  bool AuthenticatesDomain(std::string_view domain) const;
};

// Reads the header block of `messageLines`. With an empty `trust` only topmostAuthservId is
// filled in; nothing else is read.
SenderAuthentication ReadSenderAuthentication(const StringList& messageLines, const AuthservTrust& trust);

// The domain of the From field's one address, lower case; nothing when the field is missing,
// repeated, or holds no single address. Also: `address` receives the address.
std::optional<std::string> SingleFromDomain(const StringList& messageLines, std::string* address = nullptr);

// Relaxed alignment (RFC 7489): the same registrable domain, or the same name when a name has none.
bool DomainsAligned(std::string_view a, std::string_view b);

std::string_view DmarcPolicyText(DmarcPolicy policy);

}  // namespace korvant
