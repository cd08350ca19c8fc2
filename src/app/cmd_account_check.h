// What a new user needs to know at once instead of at the first failing pass: whether the
// server takes the account's log-in, and which of its folders KORVANT uses. Serves
// `korvant account check ID`, `korvant account folders ID` and the check that `account add`
// and `account edit` make before they save.
#pragma once

#include <string>
#include <vector>

#include "fetch/mail_errors.h"
#include "imap/imap_client.h"
#include "store/settings.h"

namespace korvant {

struct AccountProbe {
  using Outcome = LogInResult;
  Outcome outcome = Outcome::Unreachable;
  std::string detail;               // the server's refusal, or why no log-in came about
  std::vector<ImapFolder> folders;  // IMAP: the server's folders
  std::string namespacePrefix;      // IMAP: the personal namespace ("INBOX." on some servers)
};

// Connects and logs in as the account's thread would, then logs out; IMAP accounts also
// list their folders. Never throws.
AccountProbe ProbeAccount(const Account& account, const Settings& settings, const std::string& programFolder);

// "Junk folder: Spam (the server marks it as Junk)" and the like: the folders an IMAP
// account filtered in place or delivered to will use.
std::vector<std::string> FolderChoiceLines(const Account& account, const AccountProbe& probe);

// One line per folder of the server: its name, the roles the server marks, and what KORVANT
// uses it for.
std::vector<std::string> FolderListLines(const Account& account, const AccountProbe& probe);

// The commands; their exit status.
int AccountCheck(const std::string& id);
int AccountFolders(const std::string& id);

}  // namespace korvant
