// The stored spam of SPAM/ and of the Junk folders of IMAP accounts: listing it, giving a
// message back (released to MAIL/, or moved back to INBOX on the server, and learned as
// ham) and deleting a stored one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "learn/learner.h"
#include "store/settings.h"

namespace korvant {

struct StoredSpam {
  std::string id;       // the file name without ".ZOK"
  std::string path;
  std::string date;     // when it was stored, "yyyy-mm-dd hh:nn:ss"
  int level = -1;       // from our status line; -1 when it has none
  std::string index;    // as the status line gives it ("12.40", "BLACKLISTED")
  std::string sender;   // decoded, UTF-8
  std::string subject;  // as the level's template left it; decoded, UTF-8
  // A message KORVANT moved to an IMAP account's Junk folder: the account ("user@host:port"),
  // the folder and its ledger row. Empty account: a file of SPAM/ at `path`.
  std::string account{};
  std::string folder{};
  int64_t ledgerId = 0;
};

// Newest first, the files of SPAM/ before the IMAP Junk folders; a file that cannot be read
// is listed with what its name tells.
std::vector<StoredSpam> ListStoredSpam(const std::string& programFolder);

// The entry whose id is `id` or starts with it; nothing when none or several do.
std::optional<StoredSpam> FindStoredSpam(const std::vector<StoredSpam>& all, const std::string& id);

// The subject before the level's template rewrote it, when the template can be undone.
std::optional<std::string> UnrewrittenSubject(const std::string& subject, const std::string& subjectTemplate);

// The message text as it goes back to the mail client: the rewritten subject restored,
// the status line saying "NOT SPAM (RELEASED)" (the other X-KORVANT- lines stay) and one
// header line saying when it was released.
std::string ReleasedText(const std::string& storedText, const Settings& settings);

struct ReleaseOutcome {
  std::string mailPath;  // where the message now waits for the mail client
  std::optional<LearnResult> learned;  // nothing when there was no learner or learning failed
  std::string learnError;              // why a released message was not learned
};

// Moves one stored spam to MAIL/ (written first, then removed from SPAM/, so a crash in
// between leaves a copy, never none), or one in an IMAP Junk folder back to INBOX, and
// learns it as ham. Throws when it could not be moved, with the message where it was; a
// failed learning does not undo the move.
ReleaseOutcome ReleaseStoredSpam(const StoredSpam& spam, const Settings& settings, const std::string& programFolder,
                                 Learner* learner);

// False when the file could not be removed. Throws for a message on an IMAP server, which
// KORVANT never deletes: the user deletes it in the mail program.
bool DeleteStoredSpam(const StoredSpam& spam);

}  // namespace korvant
