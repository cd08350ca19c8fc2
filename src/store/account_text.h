// How an account is named to the user: in log lines, by the account commands and in the
// window's grid. Two accounts of one mailbox (an old set-up of one in place and one delivery
// target) must never read the same, so the kind and mode go with the address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/settings.h"

namespace korvant {

inline std::string AccountKindText(const Account& account) {
  return account.kind == AccountKind::Imap ? "IMAP" : "POP3";
}

// What KORVANT does with the account's mail.
inline std::string AccountModeText(const Account& account) {
  if (account.kind == AccountKind::Pop3) return "fetch";
  switch (account.imapMode) {
    case ImapMode::Filter: return "in place";
    case ImapMode::Fetch: return "fetch";
    case ImapMode::Deliver: return "delivery target";
  }
  return "in place";
}

// Where its mail ends up: "here" (MAIL/ and SPAM/), the address of the target it delivers to,
// or its own mailbox.
inline std::string AccountTargetText(const Account& account) {
  if (account.FiltersInPlace()) return "its own INBOX and Junk";
  if (account.IsDeliveryTarget()) return "its own INBOX and Junk (delivered mail)";
  return account.deliverTo.empty() ? "here" : account.deliverTo;
}

// "alice@imap.example:993 (IMAP in place)", "bob@pop.example:995 (POP3)".
inline std::string AccountLogName(const Account& account) {
  const std::string mode = account.kind == AccountKind::Pop3 ? "" : " " + AccountModeText(account);
  return account.Address() + " (" + AccountKindText(account) + mode + ")";
}

inline bool SameMailbox(const Account& a, const Account& b) {
  const std::optional<int32_t> portA = ParseInt32(a.port);
  return portA && portA == ParseInt32(b.port) && EqualsCaseless(a.host, b.host) && EqualsCaseless(a.user, b.user);
}

// The 1-based ID of another account of the same user, host and port (`except` is the ID being
// edited, 0 when adding); nothing when there is none.
inline std::optional<size_t> SameMailboxAccount(const std::vector<Account>& accounts, const Account& account,
                                                size_t except) {
  for (size_t row = 0; row < accounts.size(); ++row) {
    if (row + 1 != except && SameMailbox(accounts[row], account)) return row + 1;
  }
  return std::nullopt;
}

}  // namespace korvant
