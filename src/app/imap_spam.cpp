#include "app/imap_spam.h"

#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "app/cmd_learn_imap.h"
#include "app/learn_support.h"
#include "base/digest.h"
#include "fetch/fetch_journal.h"
#include "imap/arrival_date.h"
#include "imap/imap_ledger.h"
#include "imap/mailbox_name.h"
#include "learn/readable_message.h"
#include "store/outbox.h"

namespace korvant {

namespace {

const Account* AccountNamed(const Settings& settings, const std::string& name) {
  for (const Account& account : settings.Accounts) {
    const auto port = ParseInt32(account.port);
    if (account.kind == AccountKind::Imap && port && AccountKey(account.user, account.host, *port) == name) return &account;
  }
  return nullptr;
}

// Where the message lies in Junk now: the UID the move gave it, else found by Message-ID
// and confirmed by its digest (a server without UIDPLUS did not say).
std::optional<uint32_t> LocateInJunk(ImapClient& client, const MoveRecord& row, uint32_t validity) {
  if (row.toUid != 0 && row.toValidity == validity) {
    std::optional<uint32_t> found;
    client.ListMessages(std::to_string(row.toUid), [&](const ImapMessageInfo& info) {
      if (info.uid == row.toUid && !info.HasFlag("\\Deleted")) found = info.uid;
    });
    return found;
  }
  if (row.messageId.empty()) return std::nullopt;
  for (uint32_t uid : client.Search(ImapCommand{{"HEADER Message-ID ", false}, ImapString(row.messageId)})) {
    std::optional<uint32_t> found;
    client.FetchMessages(std::to_string(uid), [&](ImapMessage&& message) {
      if (Md5Hex(message.text) == row.digest && !message.info.HasFlag("\\Deleted")) found = message.info.uid;
    });
    if (found) return found;
  }
  return std::nullopt;
}

// The phone's mail program files by these keywords: no longer $Junk, and $NotJunk so that its
// own junk filter leaves the message alone.
void MarkGivenBack(ImapClient& client, const ImapMailbox& junk, const std::string& set) {
  if (!junk.keywords) return;  // a server that keeps no keywords has none to change
  try {
    client.RemoveFlags(set, "($Junk)");
    client.AddFlags(set, "($NotJunk)");
  } catch (const EMailReplyError&) {
    // refused keywords do not stop the release
  }
}

// A spam the outbox delivery appended to Junk was never in INBOX: it carries the filter's
// subject tag and status line, as a message of SPAM/ does.
bool AppendedByDelivery(const MoveRecord& row) { return row.fromUid == 0; }

// Such a message goes back as a release from SPAM/ does: its own subject and the RELEASED
// status line, appended to INBOX (recorded first, so the INBOX's in-place watch does not judge
// it again), and then the Junk copy is removed. The text given back is returned.
std::string GiveBackDelivered(ImapClient& client, ImapLedger& ledger, const MoveRecord& row, const ImapMailbox& junk,
                              const std::string& set, const std::string& text, const std::string& arrived,
                              const Settings& settings, ReleaseOutcome& outcome) {
  const std::string released = AppendableText(ReleasedText(text, settings));
  try {
    const int64_t recorded = ledger.RecordAppend(row.account, Md5Hex(released), released.size());
    const int64_t date = ParseInternalDate(arrived).value_or(static_cast<int64_t>(std::time(nullptr)));
    const ImapAppended appended =
        client.Append("INBOX", junk.keywords ? "$NotJunk" : "", FormatInternalDate(date), released);
    if (appended.uid != 0) ledger.SetAppendedUid(recorded, appended.validity, appended.uid);
  } catch (...) {
    ledger.SetState(row.id, MoveState::Moved);
    throw;
  }
  try {
    client.AddFlags(set, "(\\Deleted)");
    if (client.Has("UIDPLUS")) client.ExpungeUids(set);
  } catch (const EMailReplyError& e) {
    outcome.mailPath += std::string(" (its copy in Junk could not be removed: ") + e.what() + "; delete it there)";
  }
  return released;
}

}  // namespace

std::vector<StoredSpam> ListImapSpam(const std::string& programFolder) {
  const std::string path = programFolder + kImapLedgerName;
  if (!std::filesystem::exists(path)) return {};
  ImapLedger ledger(path);
  std::vector<StoredSpam> all;
  for (const MoveRecord& row : ledger.Moved()) {
    if (!row.toJunk) continue;
    StoredSpam spam;
    spam.id = kImapSpamIdPrefix + std::to_string(row.id);
    spam.account = row.account;
    spam.folder = DisplayMailboxName(row.toFolder);
    spam.ledgerId = row.id;
    spam.date = row.movedAt;
    spam.level = row.level;
    spam.index = row.spamIndex;
    spam.sender = DecodedHeaderValue(row.sender);
    spam.subject = DecodedHeaderValue(row.subject);
    all.push_back(std::move(spam));
  }
  return all;
}

ReleaseOutcome ReleaseImapSpam(const StoredSpam& spam, const Settings& settings, const std::string& programFolder,
                               Learner* learner) {
  ImapLedger ledger(programFolder + kImapLedgerName);
  const std::optional<MoveRecord> row = ledger.Find(spam.ledgerId);
  if (!row || row->state != MoveState::Moved) throw std::runtime_error("it is no longer in the Junk folder");
  const Account* account = AccountNamed(settings, row->account);
  if (!account) throw std::runtime_error("the account " + row->account + " is no longer set up");
  std::unique_ptr<ImapClient> client = ConnectToImapAccount(*account, settings, programFolder);
  const ImapMailbox junk = client->Select(row->toFolder);
  const std::optional<uint32_t> uid = LocateInJunk(*client, *row, junk.uidValidity);
  if (!uid) {
    ledger.SetState(row->id, MoveState::Gone);
    throw std::runtime_error("it is not in " + spam.folder + " any more (deleted or moved there meanwhile)");
  }
  std::string text;
  std::string arrived;
  client->FetchMessages(std::to_string(*uid), [&](ImapMessage&& message) {
    text = std::move(message.text);
    arrived = message.info.internalDate;
  });
  const std::string set = std::to_string(*uid);
  ReleaseOutcome outcome;
  outcome.mailPath = "INBOX of " + row->account;
  ledger.SetState(row->id, MoveState::Released);
  if (AppendedByDelivery(*row)) {
    text = GiveBackDelivered(*client, ledger, *row, junk, set, text, arrived, settings, outcome);
  } else {
    try {
      MarkGivenBack(*client, junk, set);
      client->Move(set, "INBOX");
    } catch (...) {
      ledger.SetState(row->id, MoveState::Moved);
      throw;
    }
  }
  client->Logout();
  try {
    if (learner)
      outcome.learned = LearnMessage(*learner, LearnableImapText(account->host, text, account->IsDeliveryTarget()),
                                     MessageClass::Ham, settings);
  } catch (const std::exception& e) {
    outcome.learnError = e.what();
  }
  return outcome;
}

}  // namespace korvant
