// Which remote account a message came from, for the settings that belong to the account
// (the servers whose authentication results count). The fetcher writes a receipt line at the
// top of every message ("X-KORVANT-Received: from HOST"); a drop-folder file gets one naming
// the drop folder above the receipt the message had when it was stored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/authserv_trust.h"
#include "store/settings.h"

namespace korvant {

// The host of the topmost receipt that names a server; "" when there is none.
std::string ReceiptHost(std::string_view messageText);

// The accounts on the receipt's host (letter case aside); none for a message of no account.
std::vector<const Account*> AccountsOfMessage(const std::vector<Account>& accounts, std::string_view messageText);

// The servers trusted for a message of these accounts. Accounts on one host share what they
// trust: a message names its server, not its mailbox, and one provider vouches for all of them.
AuthservTrust TrustedAuthservOf(const std::vector<Account>& accounts, std::string_view messageText);

}  // namespace korvant
