/*
 * Implements the "account check" and "account folders" commands. Each command picks a saved
 * account by its 1-based ID, logs in to its server once with a short timeout, and prints the
 * result. ProbeAccount turns any exception from the POP3 or IMAP probe into an outcome plus a
 * one-line detail, so callers branch only on AccountProbe. For IMAP, the probe also keeps the
 * folder list and the personal namespace prefix. ChosenFolder then works out from that saved list
 * which folder each role would use and why, without asking the server again.
 */
#include "app/cmd_account_check.h"

#include <iostream>
#include <optional>

#include "app/cmd_learn_imap.h"
#include "app/commands.h"
#include "app/tool_application.h"
#include "base/platform.h"
#include "base/text.h"
#include "fetch/mail_connection.h"
#include "fetch/mail_errors.h"
#include "fetch/pop3_client.h"
#include "imap/imap_folders.h"
#include "imap/mailbox_name.h"

namespace korvant {

namespace {

// A person waits for the answer: a server that does not answer within this is taken as
// unreachable for now (the account is still saved).
constexpr int kProbeTimeoutMs = 15000;

// The SPECIAL-USE attributes (RFC 6154) a user may want to see, with the words we show.
constexpr std::pair<const char*, const char*> kRoleWords[] = {
    {"\\junk", "Junk"},   {"\\trash", "Trash"},       {"\\sent", "Sent"}, {"\\drafts", "Drafts"},
    {"\\archive", "Archive"}, {"\\all", "All mail"}, {"\\flagged", "Flagged"}};

// Label used in every message: user "a", host "h" and port "993" give "a@h:993"; the port is shown
// as the stored text.
std::string AccountName(const Account& account) { return account.user + "@" + account.host + ":" + account.port; }

void ProbePop3(const Account& account, const Settings& settings, const std::string& programFolder) {
  Pop3Client client;
  // A port that does not parse as a 32-bit integer is passed to the client as 0.
  client.SetAccount(account.user, account.password, account.host, ParseInt32(account.port).value_or(0));
  // The invalid-certificate allowance only takes effect with some security; for a Plain account it
  // is always false.
  client.SetSecurity(account.security, account.security != AccountSecurity::Plain && account.allowInvalidCertificate,
                     LoadCaCertificates(ExtraCaFileList(settings.ExtraCaFiles)).certificates);
  // OAuth2 accounts connect once with the token and have no APOP fallback, so any error goes
  // straight up to ProbeAccount.
  if (account.auth == AccountAuth::OAuth2) {
    client.SetOAuthToken(OAuthAccessTokenOf(account, settings, programFolder));
    client.Connect(kProbeTimeoutMs);
    client.Disconnect();
    return;
  }
  // APOP first, as the fetcher does; a server without it, or that refuses it, gets USER/PASS.
  try {
    client.SetApop(true);
    client.Connect(kProbeTimeoutMs);
  } catch (const EMailSecurityError&) {
    throw;  // no log-in was sent: the account's security and the server's do not fit
  } catch (const EMailError&) {
    client.SetApop(false);
    // Errors from this second attempt are not caught here and reach ProbeAccount.
    client.Connect(kProbeTimeoutMs);
  }
  client.Disconnect();
}

void ProbeImap(const Account& account, const Settings& settings, const std::string& programFolder,
               AccountProbe& probe) {
  const std::unique_ptr<ImapClient> client = ConnectToImapAccount(account, settings, programFolder, kProbeTimeoutMs);
  probe.folders = client->ListFolders();
  probe.namespacePrefix = client->PersonalNamespacePrefix();
  client->Logout();
}

// Compares the decoded display form of each server name with user-typed UTF-8 text, such as the
// --junk-folder value. It returns the first match, which still carries its wire name.
std::optional<ImapFolder> FolderNamed(const AccountProbe& probe, const std::string& utf8) {
  for (const ImapFolder& folder : probe.folders) {
    if (DisplayMailboxName(folder.name) == utf8) return folder;
  }
  return std::nullopt;
}

// wire is the server's own mailbox name, ready to compare with ImapFolder::name; why is the reason
// shown to the user.
struct RoleChoice {
  std::string wire;  // empty: none on the server
  std::string why;
};

RoleChoice ChosenFolder(const Account& account, const AccountProbe& probe, FolderRole role) {
  // A junk folder named by the user wins over any server marking or name match. If that folder is
  // missing, PickFolder is not tried as a fallback.
  if (role == FolderRole::Junk && !account.junkFolder.empty()) {
    if (auto folder = FolderNamed(probe, account.junkFolder)) return {folder->name, "your --junk-folder"};
    return {{}, "your --junk-folder \"" + account.junkFolder + "\" is not on the server; it is created at the first spam"};
  }
  if (auto pick = PickFolder(probe.folders, role, probe.namespacePrefix)) {
    std::string why = pick->bySpecialUse ? std::string("the server marks it as ") + FolderRoleText(role)
                                         : std::string("found by its name");
    // Only looked at: who the user writes to makes the learning filter trust their replies.
    if (role == FolderRole::Sent) why += "; read, never changed, while the learning filter is on";
    return {pick->name, why};
  }
  // Sent is the only role for which no folder is offered for creation.
  if (role == FolderRole::Sent)
    return {{}, "none on the server; the addresses you write to are learned only from sent mail you give korvant "
                "learn --sent"};
  return {{}, "none on the server; \"" + DisplayMailboxName(NewFolderName(role, probe.namespacePrefix)) +
                  "\" is created when it is first needed"};
}

// POP3 accounts and Fetch-mode IMAP use no folder roles, so no choice lines are printed for them.
// Deliver mode uses only Junk, and every other IMAP mode uses Junk, Trash and Sent.
std::vector<FolderRole> RolesUsed(const Account& account) {
  if (account.kind != AccountKind::Imap || account.imapMode == ImapMode::Fetch) return {};
  if (account.imapMode == ImapMode::Deliver) return {FolderRole::Junk};
  return {FolderRole::Junk, FolderRole::Trash, FolderRole::Sent};
}

// Where learning the mail already sorted takes ham from besides INBOX.
std::string ArchiveLine(const Account& account, const AccountProbe& probe) {
  // Joins the display names with ", ", so two archive folders A and B give "A, B".
  std::string names;
  for (const std::string& wire : ArchiveFolders(probe.folders, probe.namespacePrefix))
    names += (names.empty() ? "" : ", ") + DisplayMailboxName(wire);
  // Any nonzero learnExistingAsked counts as asked.
  const std::string use = account.learnExistingAsked != 0 ? "learned as ham with INBOX (learn from the mail already sorted)"
                                                           : "learned as ham only when learning the mail already sorted "
                                                             "is asked for (--learn-existing)";
  return "Archive folders: " + (names.empty() ? std::string("none on the server") : names + " (" + use + ")");
}

std::optional<Account> AccountById(const std::string& id, const Settings& settings, const char* command) {
  // Only all-digit text reaches ParseInt32, so "+3" or " 3" is rejected as an unknown ID.
  const std::optional<int32_t> row = id.find_first_not_of("0123456789") == std::string::npos ? ParseInt32(id) : std::nullopt;
  if (!row || *row < 1 || static_cast<size_t>(*row) > settings.Accounts.size()) {
    std::cerr << "korvant account " << command << ": no account with ID " << id << " (IDs are 1 to "
              << settings.Accounts.size() << "; korvant account list)\n";
    return std::nullopt;
  }
  // IDs are 1-based: ID 1 is Accounts[0], and the account is returned by value.
  return settings.Accounts[static_cast<size_t>(*row - 1)];
}

// Prints the outcome of a log-in; false when there was none.
bool ReportLogIn(const Account& account, const AccountProbe& probe, const char* command) {
  // Only LoggedIn prints to standard output; the three failures go to standard error and name the
  // command.
  switch (probe.outcome) {
    case AccountProbe::Outcome::LoggedIn:
      std::cout << AccountName(account) << ": log-in accepted\n";
      return true;
    case AccountProbe::Outcome::Refused:
      std::cerr << "korvant account " << command << ": " << AccountName(account) << " refused the log-in: " << probe.detail
                << "\n";
      return false;
    case AccountProbe::Outcome::Unreachable:
      std::cerr << "korvant account " << command << ": " << AccountName(account) << " could not be reached: " << probe.detail
                << "\n";
      return false;
    case AccountProbe::Outcome::Insecure:
      std::cerr << "korvant account " << command << ": " << AccountName(account)
                << " offered no trusted secure connection, so no log-in was sent: " << probe.detail << "\n";
      return false;
  }
  // Reached only for an outcome value outside the four listed cases.
  return false;
}

}  // namespace

AccountProbe ProbeAccount(const Account& account, const Settings& settings, const std::string& programFolder) {
  const ToolApplication qt;
  AccountProbe probe;
  try {
    // A POP3 probe leaves probe.folders empty, so the folder listings built from it stay empty.
    if (account.kind == AccountKind::Imap) ProbeImap(account, settings, programFolder, probe);
    else ProbePop3(account, settings, programFolder);
    probe.outcome = AccountProbe::Outcome::LoggedIn;
  } catch (const std::exception& e) {
    // Every std::exception is classified by LogInResultOf, and only the first line of its message
    // is kept for the report.
    probe.outcome = LogInResultOf(e);
    probe.detail = FirstLineOf(e);
  }
  return probe;
}

std::vector<std::string> FolderChoiceLines(const Account& account, const AccountProbe& probe) {
  std::vector<std::string> lines;
  for (const FolderRole role : RolesUsed(account)) {
    const RoleChoice choice = ChosenFolder(account, probe, role);
    std::string line = std::string(FolderRoleText(role)) + " folder: ";
    // With no folder chosen, only the reason is printed; otherwise the display name comes first,
    // with the reason in parentheses.
    line += choice.wire.empty() ? choice.why : DisplayMailboxName(choice.wire) + " (" + choice.why + ")";
    lines.push_back(std::move(line));
  }
  // The archive line is added only when the account's FiltersInPlace returns true.
  if (account.FiltersInPlace()) lines.push_back(ArchiveLine(account, probe));
  return lines;
}

std::vector<std::string> FolderListLines(const Account& account, const AccountProbe& probe) {
  std::vector<std::string> lines;
  const std::vector<FolderRole> used = RolesUsed(account);
  for (const ImapFolder& folder : probe.folders) {
    std::string line = DisplayMailboxName(folder.name);
    std::string roles;
    for (const auto& [attribute, word] : kRoleWords) {
      if (folder.Has(attribute)) roles += (roles.empty() ? "" : ", ") + std::string(word);
    }
    if (!roles.empty()) line += "  [" + roles + "]";
    // Folders with these attributes are still listed, but they are marked as unable to hold mail.
    if (folder.Has("\\noselect") || folder.Has("\\nonexistent")) line += "  (cannot hold mail)";
    for (const FolderRole role : used) {
      // ChosenFolder is rerun for every folder and role, which repeats the in-memory search up to
      // three times per folder without going back to the server.
      if (ChosenFolder(account, probe, role).wire == folder.name) line += std::string("  <- KORVANT's ") + FolderRoleText(role);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

int AccountCheck(const std::string& id) {
  const std::string folder = ProgramFolder::Get();
  const Settings settings = FolderSettingsOf(folder);
  const std::optional<Account> account = AccountById(id, settings, "check");
  if (!account) return 1;
  const AccountProbe probe = ProbeAccount(*account, settings, folder);
  // Exit status 1 covers both an unknown ID and every failed log-in; folder choices are printed
  // only after an accepted log-in.
  if (!ReportLogIn(*account, probe, "check")) return 1;
  for (const std::string& line : FolderChoiceLines(*account, probe)) std::cout << line << "\n";
  return 0;
}

int AccountFolders(const std::string& id) {
  const std::string folder = ProgramFolder::Get();
  const Settings settings = FolderSettingsOf(folder);
  const std::optional<Account> account = AccountById(id, settings, "folders");
  if (!account) return 1;
  // POP3 accounts are turned away before any connection is made.
  if (account->kind != AccountKind::Imap) {
    std::cerr << "korvant account folders: account " << id << " is a POP3 account, which has no folders\n";
    return 1;
  }
  const AccountProbe probe = ProbeAccount(*account, settings, folder);
  if (!ReportLogIn(*account, probe, "folders")) return 1;
  for (const std::string& line : FolderListLines(*account, probe)) std::cout << line << "\n";
  // The full folder list comes first, followed by the same choice lines that check prints.
  for (const std::string& line : FolderChoiceLines(*account, probe)) std::cout << line << "\n";
  return 0;
}

}  // namespace korvant
