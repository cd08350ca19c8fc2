// The spam KORVANT moved into the Junk folders of IMAP accounts, as its ledger knows it:
// listed beside the stored spam of SPAM/, and given back by moving it to INBOX on the
// server and learning it as ham. KORVANT never deletes mail on the server, so such a
// message is deleted in the user's mail program, not here.
#pragma once

#include <string>
#include <vector>

#include "app/spam_folder.h"

namespace korvant {

inline constexpr const char* kImapSpamIdPrefix = "imap-";

// Newest first; none when no IMAP account ever moved anything.
std::vector<StoredSpam> ListImapSpam(const std::string& programFolder);

// Moves the message from the Junk folder back to INBOX (recorded as given back first, so
// the account's watch does not take it for the user's own rescue), without $Junk and with
// $NotJunk, and learns it as ham. A spam the outbox delivery appended there goes back restored
// (its own subject, the RELEASED status line) as a new message, and its Junk copy is removed. Throws when it could not be moved; the ledger then says Junk again.
ReleaseOutcome ReleaseImapSpam(const StoredSpam& spam, const Settings& settings, const std::string& programFolder,
                               Learner* learner);

}  // namespace korvant
