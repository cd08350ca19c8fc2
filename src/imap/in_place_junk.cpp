// What the user does in Junk, and moves a crash left unfinished. A message that appears in
// Junk and that KORVANT did not put there was put there by the user (a move, a copy, or an
// upload from another program): it is learned as spam. A message that leaves Junk teaches
// nothing here; one that reappears in INBOX is a rescue (in_place_inbox.cpp).
#include <algorithm>

#include "base/digest.h"
#include "imap/in_place_filter.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"

namespace korvant {

namespace {
constexpr const char* kInbox = "INBOX";
}  // namespace

void TImapInPlaceFilter::LearnFromUser(const std::string& text, const std::string& digest, bool spam,
                                       const std::string& folder, uint32_t uid, const std::string& why) {
  const std::string where = DisplayMailboxName(folder) + " UID " + std::to_string(uid) + ": " + why;
  if (!settings_.learning) {
    Log(where + "; not learned (the learning filter is off)");
    return;
  }
  const std::string outcome = Learn ? Learn(LearnableImapText(Host, text, Receiving), spam) : "not learned";
  ledger_->RecordLearned(AccountName, digest, spam ? 1 : 0, folder, uid);
  Log(where + ": " + outcome);
}

// STATUS first: a Junk folder whose next UID has not moved needs no more.
void TImapInPlaceFilter::CheckJunk(ImapClient& client, const Folders& folders) {
  if (folders.junk.empty() || stop_) return;
  const ImapMailbox status = client.Status(folders.junk);
  const std::optional<FolderMark> mark = ledger_->Mark(AccountName, folders.junk);
  if (!mark || mark->uidValidity != status.uidValidity) {
    // What was in Junk before KORVANT watched it (or before the server renumbered it) is
    // nobody's move.
    ledger_->SetMark(AccountName, folders.junk, {status.uidValidity, status.uidNext > 0 ? status.uidNext - 1 : 0});
    return;
  }
  if (status.uidNext > 0 && status.uidNext <= mark->lastUid + 1) return;
  const ImapMailbox junk = client.Select(folders.junk);
  inboxSelected_ = false;
  std::vector<uint32_t> unknown;
  uint32_t highest = mark->lastUid;
  client.ListMessages(std::to_string(mark->lastUid + 1) + ":*", [&](const ImapMessageInfo& info) {
    if (info.uid <= mark->lastUid) return;
    highest = std::max(highest, info.uid);
    if (!ledger_->IsOwnMove(AccountName, folders.junk, junk.uidValidity, info.uid)) unknown.push_back(info.uid);
  });
  for (size_t start = 0; start < unknown.size() && !stop_; start += kBatchMessages) {
    const std::vector<uint32_t> part(unknown.begin() + static_cast<std::ptrdiff_t>(start),
                                     unknown.begin() + static_cast<std::ptrdiff_t>(std::min(start + kBatchMessages, unknown.size())));
    client.FetchMessages(FormatUidSet(part), [&](ImapMessage&& message) {
      if (message.info.HasFlag("\\Deleted")) return;  // the user is deleting it: nothing to learn
      const std::string digest = Md5Hex(message.text);
      std::optional<MoveRecord> row = ledger_->FindByDigest(AccountName, digest);
      // KORVANT's own move, on a server that did not say where the copy went.
      if (row && row->toFolder == folders.junk && row->toUid == 0 &&
          (row->state == MoveState::Moved || row->state == MoveState::Copied)) {
        row->toValidity = junk.uidValidity;
        row->toUid = message.info.uid;
        ledger_->FinishMoves({*row});
        return;
      }
      if (ledger_->LearnedAs(AccountName, digest) == 1) return;
      LearnFromUser(message.text, digest, true, folders.junk, message.info.uid, "put there by the user");
    });
  }
  if (!stop_) ledger_->SetMark(AccountName, folders.junk, {junk.uidValidity, highest});
  SelectInbox(client);
  inboxReselected_ = true;
}

// A move written as started but never finished: done when the original has left INBOX,
// finished when a copy exists (no MOVE), forgotten otherwise so the message is judged again.
void TImapInPlaceFilter::RecoverUnfinished(ImapClient& client) {
  std::vector<MoveRecord> rows = ledger_->Unfinished(AccountName);
  if (rows.empty()) return;
  inbox_ = client.Select(kInbox);
  inboxSelected_ = false;  // SelectInbox still checks the mark
  for (MoveRecord& row : rows) {
    if (stop_) return;
    RecoverMove(client, row);
  }
}

void TImapInPlaceFilter::RecoverMove(ImapClient& client, MoveRecord& row) {
  const std::string what = "the move of INBOX UID " + std::to_string(row.fromUid) + " to " +
                           DisplayMailboxName(row.toFolder) + " that an earlier run left unfinished";
  if (row.fromValidity != inbox_.uidValidity) {
    ledger_->SetState(row.id, MoveState::Gone);
    Log(what + " cannot be checked (INBOX was renumbered)");
    return;
  }
  std::optional<ImapMessageInfo> original;
  client.ListMessages(std::to_string(row.fromUid), [&](const ImapMessageInfo& info) {
    if (info.uid == row.fromUid) original = info;
  });
  if (!original || original->HasFlag("\\Deleted")) {
    row.state = MoveState::Moved;
    ledger_->FinishMoves({row});
    Log(what + " was done");
    return;
  }
  const std::optional<uint32_t> copy = row.toUid != 0 ? std::optional<uint32_t>(row.toUid) : FindCopy(client, row);
  if (!copy) {
    ledger_->Forget(row.id);
    Log(what + " did not happen; the message is judged again");
    return;
  }
  const std::string uid = std::to_string(row.fromUid);
  client.AddFlags(uid, "(\\Deleted)");
  if (client.Has("UIDPLUS")) client.ExpungeUids(uid);
  row.toUid = *copy;
  row.state = MoveState::Moved;
  ledger_->FinishMoves({row});
  Log(what + " is finished");
}

// Without MOVE: a copy the server made before the crash, among the target's messages from
// the UID it was going to give next, recognised by its digest.
std::optional<uint32_t> TImapInPlaceFilter::FindCopy(ImapClient& client, const MoveRecord& row) {
  if (row.toUidFloor == 0) return std::nullopt;
  std::optional<uint32_t> found;
  const ImapMailbox target = client.Select(row.toFolder, true);
  client.FetchMessages(std::to_string(row.toUidFloor) + ":*", [&](ImapMessage&& message) {
    if (!found && message.info.uid >= row.toUidFloor && Md5Hex(message.text) == row.digest) found = message.info.uid;
  });
  (void)target;
  inbox_ = client.Select(kInbox);
  return found;
}

}  // namespace korvant
