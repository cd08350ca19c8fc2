/*
 * Holds what every room of one in-place watch shares across its sessions. The constructor keeps
 * the account, stop flag, log and settings source for the whole watch. Attached lends a connection
 * to the session for one session's life and opens the ledger only once. FindFolders rereads the
 * settings and picks or makes the Junk and Trash folders through EnsureFolder. SelectElsewhere and
 * ReselectInbox move between folders, and SurviveRefusal uses a NOOP to tell one refused command
 * from an outage.
 */
#include "imap/in_place_session.h"

#include <algorithm>
#include <utility>

#include "imap/mailbox_name.h"

namespace korvant {

InPlaceSession::InPlaceSession(InPlaceAccount account, const std::atomic<bool>& stop, LogLine log,
                               OnOwnerThread onOwnerThread, std::function<InPlaceSettings()> currentSettings)
    : account(std::move(account)),
      stop_(stop),
      log_(std::move(log)),
      onOwnerThread_(std::move(onOwnerThread)),
      currentSettings_(std::move(currentSettings)) {}

InPlaceSession::Attached::Attached(InPlaceSession& session, ImapClient& client, const std::string& ledgerPath)
    : session_(session) {
  // The ledger outlives each Attached: only the first session opens it, so a different ledgerPath
  // in a later session is not used.
  if (!session_.ledger_) session_.ledger_ = std::make_unique<ImapLedger>(ledgerPath);
  session_.client_ = &client;
}

InPlaceSession::Attached::~Attached() {
  // Clearing the client and inboxSelected makes the next session attach its own connection and
  // select INBOX anew.
  session_.client_ = nullptr;
  session_.inboxSelected = false;
}

void InPlaceSession::ReadSettings() { settings = currentSettings_ ? currentSettings_() : InPlaceSettings{}; }

void InPlaceSession::FindFolders() {
  ImapClient& client = Client();
  const std::vector<ImapFolder> found = client.ListFolders();
  const std::string prefix = client.PersonalNamespacePrefix();
  ReadSettings();
  const auto& actions = settings.actions;
  // Store needs a Junk folder and Delete a Trash folder; a receiving account never gets a Trash
  // folder made for it.
  const bool stores = std::find(actions.begin(), actions.end(), FilterAction::Store) != actions.end();
  const bool deletes = std::find(actions.begin(), actions.end(), FilterAction::Delete) != actions.end();
  Folders now;
  now.junk = EnsureFolder(found, FolderRole::Junk, prefix, stores);
  now.trash = EnsureFolder(found, FolderRole::Trash, prefix, deletes && !account.receiving);
  folders = std::move(now);
}

// The configured Junk folder, else the server's; made when a level needs it and there is none.
std::string InPlaceSession::EnsureFolder(const std::vector<ImapFolder>& found, FolderRole role,
                                         const std::string& prefix, bool needed) {
  std::string name;
  // A configured Junk name is matched exactly after encoding; when absent it is made under that
  // name, never swapped for the server's pick.
  if (role == FolderRole::Junk && !account.junkFolder.empty()) {
    name = EncodeMailboxName(account.junkFolder);
    const bool exists = std::any_of(found.begin(), found.end(), [&](const ImapFolder& f) { return f.name == name; });
    if (exists) return name;
  } else if (const std::optional<FolderPick> pick = PickFolder(found, role, prefix)) {
    return pick->name;
  } else {
    name = NewFolderName(role, prefix);
  }
  // Not needed, or a dry run: a configured Junk name is still returned although the server lacks
  // it; otherwise empty means no such folder.
  if (!needed || account.dryRun) return role == FolderRole::Junk && !account.junkFolder.empty() ? name : std::string();
  try {
    Client().Create(name);
    Log("created the folder " + DisplayMailboxName(name) + " for " + FolderRoleText(role) + " mail");
    return name;
  } catch (const EMailReplyError& refusal) {
    Log("no " + std::string(FolderRoleText(role)) + " folder and none could be made (" + refusal.what() +
        "); such messages stay in INBOX");
    return {};
  }
}

void InPlaceSession::SurviveRefusal(const EMailReplyError& refusal) {
  try {
    // If even NOOP is refused, the session ends carrying the first refusal's text.
    Client().Noop();
  } catch (const EMailReplyError&) {
    throw EMailReplyError(MailProtocol::Imap,
                          std::string(refusal.what()) +
                              " (the server refuses every command now; nothing more is done until it works again)");
  }
}

std::optional<ImapMailbox> InPlaceSession::SelectElsewhere(const std::string& folder) {
  try {
    return Client().Select(folder, /*readOnly=*/true);
  } catch (const EMailReplyError& refusal) {
    SurviveRefusal(refusal);
    // The folder cannot be opened, so the ledger stops looking for the moves made into it.
    Ledger().CloseMovesInto(account.name, folder);
    Log("the folder " + DisplayMailboxName(folder) + " cannot be opened (" + refusal.what() +
        "); the messages moved there before are no longer looked for");
    return std::nullopt;
  }
}

void InPlaceSession::ReselectInbox() {
  const uint32_t validity = inbox.uidValidity;
  inbox = Client().Select(kInbox);
  inboxReselected = true;  // what came meanwhile went unannounced
  if (inbox.uidValidity != validity) throw EMailProtocolError(MailProtocol::Imap, "INBOX was renumbered meanwhile");
}

}  // namespace korvant
