// The IMAP side of `korvant account add/edit/list`: --imap, --imap-mode, --junk-folder,
// --scan-existing, --dry-run and --learn-existing, as command-line options, as fields of a request to the
// running korvant, and as words in the account list.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "app/settings_commands.h"
#include "store/settings.h"

namespace korvant {

struct ImapAccountArguments {
  std::optional<AccountKind> kind;        // nothing: not given
  std::string mode;                       // empty: not given
  std::optional<std::string> junkFolder;  // nothing: not given; empty: the server's
  std::string scanExisting;               // empty: not given
  std::optional<bool> dryRun;
  // --learn-existing [DAYS]: nothing: not given; "": any age; "0": withdrawn (--no-learn-existing)
  // when `learnExistingOff`.
  std::optional<std::string> learnExisting;
  bool learnExistingOff = false;
};

void AddImapOptions(CLI::App& command, ImapAccountArguments& args, bool editing);

// Kind, mode and the IMAP fields from the options, else from the account as it was (an
// added one: POP3). An error text when the options do not fit.
std::optional<std::string> ApplyImapOptions(const ImapAccountArguments& args, const Account* before,
                                            Account& account);

void PutImapArguments(const ImapAccountArguments& args, SettingsRequest& request);
ImapAccountArguments ImapArgumentsOf(const SettingsRequest& request);

// "IMAP, filtered in place, Junk folder Spam, dry run"; empty for a POP3 account.
std::string ImapDescription(const Account& account);

}  // namespace korvant
