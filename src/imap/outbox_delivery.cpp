#include "imap/outbox_delivery.h"

#include <QRandomGenerator>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/dates.h"
#include "base/digest.h"
#include "base/platform.h"
#include "imap/arrival_date.h"
#include "imap/imap_folders.h"
#include "imap/imap_ledger.h"
#include "imap/in_place_verdict.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"

namespace korvant {

namespace {

constexpr const char* kInbox = "INBOX";
constexpr const char* kJunkKeyword = "$Junk";
// Candidates looked at when checking whether an interrupted APPEND took place.
constexpr size_t kMaxCandidates = 50;

bool Mentions(const std::string& answer, const char* code) {
  return answer.find(std::string("[") + code) != std::string::npos;
}

std::string UidSetOf(const std::vector<uint32_t>& uids) {
  std::string set;
  for (uint32_t uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
  return set;
}

}  // namespace

AppendRefusal AppendRefusalOf(const std::string& answer) {
  if (Mentions(answer, "OVERQUOTA")) return AppendRefusal::OverQuota;
  if (Mentions(answer, "TRYCREATE")) return AppendRefusal::TryCreate;
  if (Mentions(answer, "TOOBIG")) return AppendRefusal::TooBig;
  if (Mentions(answer, "CANNOT") || Mentions(answer, "NOPERM") || Mentions(answer, "LIMIT"))
    return AppendRefusal::Cannot;
  return AppendRefusal::Other;
}

TOutboxDelivery::TOutboxDelivery(QObject* parent) : TImapAccountThread(parent) {}

TOutboxDelivery::~TOutboxDelivery() = default;

void TOutboxDelivery::run() {
  LowerThreadPriority();
  try {
    Execute();
  } catch (...) {
    // Only a failing Debug callback gets here; there is nobody left to tell.
  }
}

std::string TOutboxDelivery::Waiting(const Outbox& outbox) const {
  return std::to_string(outbox.Pending(TargetName).size()) + " message(s) wait in " + outbox.Folder();
}

void TOutboxDelivery::Execute() {
  Outbox outbox(OutboxFolderPath);
  std::vector<OutboxEntry> entries = outbox.Pending(TargetName);
  if (entries.empty()) return;
  ImapClient client;
  client.SetInterrupt(&stop_);
  std::string problem;
  switch (LogInImap(client, problem)) {
    case LogInOutcome::LoggedIn: break;
    case LogInOutcome::Reported:
      failure_ = "the log-in to the delivery target " + LogName() + " was refused" +
                 (problem.empty() ? std::string() : " (" + problem + ")") +
                 "; check its user name and password, or sign in again (korvant account edit, account sign-in)";
      break;
    case LogInOutcome::InsecureRefused:
      failure_ = "no trusted secure connection to the delivery target " + LogName();
      break;
    case LogInOutcome::Failed:
      failure_ = "the delivery target " + LogName() + " cannot be reached" +
                 (problem.empty() ? std::string() : " (" + problem + ")");
      break;
  }
  if (!failure_.empty()) {
    failure_ += "; " + Waiting(outbox);
    return;
  }
  try {
    std::string junk;
    const bool needsJunk = std::any_of(entries.begin(), entries.end(),
                                       [](const OutboxEntry& e) { return e.folder == OutboxFolder::Junk; });
    if (needsJunk) junk = JunkMailbox(client);
    for (OutboxEntry& entry : entries) {
      if (stop_ || !DeliverOne(client, outbox, entry, junk)) break;
    }
    client.Logout();
  } catch (...) {
    failure_ = "the connection to the delivery target " + LogName() + " broke off (" +
               DescribeException(std::current_exception()) + "); " + Waiting(outbox);
  }
}

// The configured Junk folder, else the server's, else the usual name, made when missing.
std::string TOutboxDelivery::JunkMailbox(ImapClient& client) {
  if (!JunkFolder.empty()) return EncodeMailboxName(JunkFolder);
  const std::string prefix = client.PersonalNamespacePrefix();
  const std::vector<ImapFolder> folders = client.ListFolders();
  if (const std::optional<FolderPick> pick = PickFolder(folders, FolderRole::Junk, prefix)) return pick->name;
  const std::string name = NewFolderName(FolderRole::Junk, prefix);
  try {
    client.Create(name);
    ReportDebug("Created the folder " + DisplayMailboxName(name) + " on the delivery target " + LogName() +
                " for spam");
  } catch (const EMailReplyError&) {
    // The APPEND's [TRYCREATE] says what to do.
  }
  return name;
}

bool TOutboxDelivery::DeliverOne(ImapClient& client, Outbox& outbox, OutboxEntry& entry, const std::string& junk) {
  const bool toJunk = entry.folder == OutboxFolder::Junk;
  const std::string mailbox = toJunk ? junk : kInbox;
  const std::string what = "message " + (entry.messageId.empty() ? std::filesystem::path(entry.path).filename().string()
                                                                 : entry.messageId);
  if (entry.appended) {  // confirmed before a crash took the run away
    outbox.Remove(entry);
    return true;
  }
  const std::optional<std::string> text = outbox.Message(entry);
  if (!text) {
    ReportDebug("The outbox file " + entry.path + " cannot be read; it stays there for you to look at");
    return true;
  }
  if (entry.attempted && AlreadyInTarget(client, mailbox, entry)) {
    ReportDebug("The " + what + " was already appended to " + LogName() + " " + DisplayMailboxName(mailbox) +
                " by a delivery that was interrupted; it is not appended again");
    outbox.Remove(entry);
    ++delivered_;
    return true;
  }
  std::optional<MoveRecord> junkRow = toJunk ? RecordInJunk(entry, mailbox, *text) : std::nullopt;
  const int64_t inboxRow = toJunk ? 0 : RecordInInbox(entry);  // 0: not recorded
  outbox.MarkAttempt(entry);
  ImapAppended appended;
  try {
    appended = client.Append(mailbox, toJunk ? kJunkKeyword : "", FormatInternalDate(entry.internalDate), *text);
  } catch (const EMailReplyError& refusal) {
    if (junkRow) ForgetInJunk(*junkRow);
    if (inboxRow != 0) ForgetInInbox(inboxRow);
    const std::string answer = refusal.what();
    switch (AppendRefusalOf(answer)) {
      case AppendRefusal::TooBig:
        HoldTooBig(entry, answer);
        return true;  // the others may still fit
      case AppendRefusal::OverQuota:
        failure_ = "the mailbox of the delivery target " + LogName() + " is full (" + answer +
                   "); make room there and the waiting messages are appended";
        break;
      case AppendRefusal::TryCreate:
        failure_ = "the folder " + DisplayMailboxName(mailbox) + " does not exist on the delivery target " +
                   LogName() + " (" + answer + "); create it there" +
                   (toJunk ? " or name another with korvant account edit ID --junk-folder NAME" : "");
        break;
      case AppendRefusal::Cannot:
      case AppendRefusal::Other:
        failure_ = "the delivery target " + LogName() + " refused to take the " + what + " into " +
                   DisplayMailboxName(mailbox) + " (" + answer + ")" +
                   (toJunk ? "; some providers take no APPEND into their spam folder: name another with korvant "
                             "account edit ID --junk-folder NAME, or let the level delete or deliver"
                           : "; check the account on the provider's side");
        break;
    }
    failure_ += "; " + Waiting(outbox);
    return false;
  }
  // Recorded before the file goes: after a crash in between, the UID shows it was appended.
  outbox.MarkAppended(entry, appended.validity, appended.uid);
  if (junkRow) FinishInJunk(*junkRow, appended);
  if (inboxRow != 0) FinishInInbox(inboxRow, appended);
  outbox.Remove(entry);
  ++delivered_;
  ReportDebug("Delivered " + what + " (level " + std::to_string(entry.level) + ") to " + LogName() + " " +
              DisplayMailboxName(mailbox) + (appended.uid ? " as UID " + std::to_string(appended.uid) : ""));
  return true;
}

// Whether the target holds the message already: same Message-ID (or, without one, same
// size), then the same bytes. A message that never had a Message-ID is found by its size.
bool TOutboxDelivery::AlreadyInTarget(ImapClient& client, const std::string& mailbox, const OutboxEntry& entry) {
  const ImapMailbox selected = client.Select(mailbox, /*readOnly=*/true);
  if (entry.appendedValidity != 0 && entry.appendedValidity == selected.uidValidity && entry.appendedUid != 0) {
    bool present = false;
    client.ListMessages(std::to_string(entry.appendedUid), [&](const ImapMessageInfo&) { present = true; });
    if (present) return true;
  }
  if (selected.exists == 0) return false;
  ImapCommand criteria;
  if (!entry.messageId.empty()) {
    criteria = {{"HEADER Message-ID ", false}, ImapString(entry.messageId)};
  } else {
    criteria = {{"LARGER " + std::to_string(entry.size > 0 ? entry.size - 1 : 0) + " SMALLER " +
                     std::to_string(entry.size + 1),
                 false}};
  }
  std::vector<uint32_t> found = client.Search(criteria);
  if (found.size() > kMaxCandidates) found.erase(found.begin(), found.end() - kMaxCandidates);
  if (found.empty()) return false;
  std::vector<uint32_t> sameSize;
  client.ListMessages(UidSetOf(found), [&](const ImapMessageInfo& info) {
    if (info.size == entry.size) sameSize.push_back(info.uid);
  });
  if (sameSize.empty()) return false;
  client.SetMessageKeep(std::max<size_t>(entry.size + 1, ImapClient::kDefaultMessageKeep));
  bool same = false;
  client.FetchMessages(UidSetOf(sameSize), [&](ImapMessage&& message) {
    if (!message.truncated && Md5Hex(message.text) == entry.digest) same = true;
  });
  return same;
}

// The row that lets `korvant spam release` give the message back to the target's INBOX. It is
// written before the APPEND, without a UID: the target's watch then takes a message with these
// bytes in Junk for KORVANT's own, never for the user's move (and fills in its UID). A row an
// interrupted attempt left is taken again rather than doubled.
std::optional<MoveRecord> TOutboxDelivery::RecordInJunk(const OutboxEntry& entry, const std::string& mailbox,
                                                        const std::string& text) {
  if (LedgerPath.empty()) return std::nullopt;
  try {
    if (!ledger_) ledger_ = std::make_unique<ImapLedger>(LedgerPath);
    std::optional<MoveRecord> left = ledger_->FindByDigest(TargetName, entry.digest);
    if (left && left->state == MoveState::Moved && left->toFolder == mailbox && left->toUid == 0) return left;
    std::vector<MoveRecord> rows(1);
    MoveRecord& row = rows.front();
    row.account = TargetName;
    row.digest = entry.digest;
    DescribeInRecord(row, text, VerdictOfFilteredText(text, static_cast<SpamLevel>(entry.level)));
    row.fromFolder = kInbox;  // where a release puts it
    row.toFolder = mailbox;
    row.toJunk = true;
    ledger_->BeginMoves(rows);
    row.state = MoveState::Moved;
    ledger_->FinishMoves(rows);
    return row;
  } catch (const std::exception& e) {
    ReportDebug("The spam for " + LogName() + " could not be recorded for release (" + e.what() +
                "); it is appended to " + DisplayMailboxName(mailbox) + " all the same");
    return std::nullopt;
  }
}

void TOutboxDelivery::FinishInJunk(MoveRecord& row, const ImapAppended& appended) {
  if (appended.uid == 0) return;  // found by Message-ID and digest when released
  row.toValidity = appended.validity;
  row.toUid = appended.uid;
  try {
    ledger_->FinishMoves({row});
  } catch (const std::exception& e) {
    ReportDebug("The UID of the spam appended to " + LogName() + " could not be recorded (" + e.what() + ")");
  }
}

// Refused: nothing lies in Junk for the row to speak of.
void TOutboxDelivery::ForgetInJunk(const MoveRecord& row) {
  try {
    ledger_->Forget(row.id);
  } catch (const std::exception&) {
    // A release of it will say it is not in Junk.
  }
}

// The row that tells the target's in-place watch this message was judged when it was fetched:
// written before the APPEND, so a crash right after it cannot make it judged a second time.
int64_t TOutboxDelivery::RecordInInbox(const OutboxEntry& entry) {
  if (LedgerPath.empty()) return 0;
  try {
    if (!ledger_) ledger_ = std::make_unique<ImapLedger>(LedgerPath);
    return ledger_->RecordAppend(TargetName, entry.digest, entry.size);
  } catch (const std::exception& e) {
    ReportDebug("The message for " + LogName() + " could not be recorded as delivered (" + e.what() +
                "); it is appended all the same, and an in-place watch of that INBOX may judge it again");
    return 0;
  }
}

void TOutboxDelivery::FinishInInbox(int64_t row, const ImapAppended& appended) {
  if (appended.uid == 0) return;  // the watch knows it by its bytes
  try {
    ledger_->SetAppendedUid(row, appended.validity, appended.uid);
  } catch (const std::exception& e) {
    ReportDebug("The UID of the message appended to " + LogName() + " could not be recorded (" + e.what() + ")");
  }
}

void TOutboxDelivery::ForgetInInbox(int64_t row) {
  try {
    ledger_->ForgetAppend(row);
  } catch (const std::exception&) {
    // An open row that no message ever claims does no harm.
  }
}

// Retrying cannot help a message the target will never take; it is set aside in the outbox
// folder, out of the queue, so the messages behind it go on.
void TOutboxDelivery::HoldTooBig(const OutboxEntry& entry, const std::string& answer) {
  const std::string held = entry.path + ".TOOBIG";
  std::error_code ec;
  std::filesystem::rename(entry.path, held, ec);
  std::filesystem::remove(entry.path + ".TRY", ec);
  ReportDebug("The delivery target " + LogName() + " refused the " + std::to_string(entry.size) +
              "-byte message " + entry.messageId + " as too large (" + answer + "); it is kept as " +
              (ec ? entry.path : held) + " and not offered again: deliver it another way, then delete the file");
}

}  // namespace korvant
