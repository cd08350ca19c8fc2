// Which Authentication-Results headers a remote account's mail may be judged by: those its
// provider wrote when the message arrived. A provider names itself in each such header (the
// authserv-id of RFC 8601) and removes forged ones that carry its name; a header written by
// anyone else proves nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace korvant {

// How the choice "the topmost result header without an id" is written in lists of ids
// (Microsoft 365 and Outlook.com write their results without one).
inline constexpr std::string_view kWithoutAuthservId = "no-id";

struct AuthservTrust {
  StringList ids;          // as the user wrote them; compared without regard to letter case
  bool withoutId = false;  // the topmost result header written without an id counts too

  bool Empty() const { return ids.empty() && !withoutId; }
  // `authservId` "" stands for a header written without an id.
  bool Trusts(std::string_view authservId) const;
  friend bool operator==(const AuthservTrust&, const AuthservTrust&) = default;
};

// "mx.google.com,no-id": the ids separated by commas, blanks around them dropped.
std::string AuthservTrustText(const AuthservTrust& trust);

// The list a user typed; nothing, with the reason in `error`, when an entry cannot be an id.
// An empty text trusts nothing.
std::optional<AuthservTrust> ParseAuthservTrust(std::string_view text, std::string* error = nullptr);

// A list as the settings file holds it. The writer stores only lists it accepted; an entry
// that no longer reads as an id is dropped alone, so the account keeps trusting the others.
AuthservTrust StoredAuthservTrust(std::string_view text);

// Providers whose id is known and stable, offered by the account editor and `account auth-ids`.
struct AuthservPreset {
  std::string_view name;     // short name
  std::string_view caption;  // for people
  std::string_view trust;    // in the form ParseAuthservTrust reads
  std::string_view hostDomains[2];  // an account's host at or below one of them uses this provider
};
inline constexpr AuthservPreset kAuthservPresets[] = {
    {"gmail", "Gmail and Google Workspace", "mx.google.com", {"gmail.com", "googlemail.com"}},
    {"microsoft", "Microsoft 365 and Outlook.com", kWithoutAuthservId, {"office365.com", "outlook.com"}},
};

// The preset of the provider that serves `host` ("pop.gmail.com"), or nullptr.
const AuthservPreset* AuthservPresetForHost(std::string_view host);

}  // namespace korvant
