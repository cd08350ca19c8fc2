// What the user does in Junk, and moves a crash left unfinished. A message that appears in
// Junk and that KORVANT did not put there was put there by the user when KORVANT saw it in
// INBOX before (a move or a copy): it is learned as spam. One that was never seen in INBOX
// was filed by the provider, a mail filter or an upload, and teaches nothing: IMAP does not
// say who filed a message (\Recent marks a user's move and an APPEND alike), so having
// passed through INBOX is the sign. Every such message is remembered, so taking it out of Junk
// again is a rescue that holds (in_place_inbox.cpp). A message that leaves Junk teaches nothing here.
#include <algorithm>
#include <map>
#include <set>

#include "base/digest.h"
#include "imap/in_place_filter.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"

namespace korvant {

namespace {
constexpr const char* kInbox = "INBOX";
constexpr auto kPruneEvery = std::chrono::hours(24);
// UIDs asked about at once when checking that moved messages are still there.
constexpr size_t kUidsPerCheck = 1000;
}  // namespace

// While the learning filter is off the move is kept in the ledger (where the message is, its
// Message-ID, the class; nothing of its content), so ticking the box later loses nothing.
void TImapInPlaceFilter::LearnFromUser(const std::string& text, const std::string& digest, bool spam,
                                       const std::string& folder, uint32_t validity, uint32_t uid,
                                       const std::string& why) {
  const std::string where = DisplayMailboxName(folder) + " UID " + std::to_string(uid) + ": " + why;
  if (!settings_.learning) {
    ledger_->HoldMove({0, AccountName, folder, validity, uid, FirstHeaderValue(text, "Message-ID"), spam});
    Log(where + "; not learned (the learning filter is off): kept to be learned as " + (spam ? "spam" : "ham") +
        " when it is turned on");
    return;
  }
  const std::string outcome = Learn ? Learn(LearnableImapText(Host, text, Receiving), spam) : "not learned";
  ledger_->RecordLearned(AccountName, digest, spam ? 1 : 0, folder, uid);
  Log(where + ": " + outcome);
}

// STATUS first: a Junk folder whose next UID has not moved needs no more.
void TImapInPlaceFilter::CheckJunk(ImapClient& client, const Folders& folders) {
  if (folders.junk.empty() || stop_) return;
  ImapMailbox status;
  try {
    status = client.Status(folders.junk);
  } catch (const EMailReplyError& refusal) {
    SurviveRefusal(client, refusal);
    Log("the Junk folder " + DisplayMailboxName(folders.junk) + " is gone (" + refusal.what() + "); looking for it again");
    folders_ = FindFolders(client);
    return;
  }
  const std::optional<FolderMark> mark = ledger_->Mark(AccountName, folders.junk);
  if (!mark || mark->uidValidity != status.uidValidity) {
    // What was in Junk before KORVANT watched it (or before the server renumbered it) is
    // nobody's move, but the user may still take it out.
    NoteMailAlreadyInJunk(client, folders.junk, status);
    ledger_->SetMark(AccountName, folders.junk, {status.uidValidity, status.uidNext > 0 ? status.uidNext - 1 : 0});
    return;
  }
  if (status.uidNext > 0 && status.uidNext <= mark->lastUid + 1) return;
  // Only looked at: EXAMINE leaves \Recent and the flags as the user's client knows them.
  const ImapMailbox junk = client.Select(folders.junk, /*readOnly=*/true);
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
      // KORVANT's own move, on a server that did not say where the copy went (or a move
      // refused after its copy was made, which the next start settles).
      if (row && row->toFolder == folders.junk && row->toUid == 0 &&
          (row->state == MoveState::Moved || row->state == MoveState::Copied || row->state == MoveState::Moving)) {
        row->toValidity = junk.uidValidity;
        row->toUid = message.info.uid;
        ledger_->FinishMoves({*row});
        return;
      }
      NoteNewInJunk(folders.junk, junk, message, digest);
    });
  }
  // UIDs below the folder's next one that were not listed are gone already (expunged): the
  // mark passes them, or a folder whose newest messages were deleted would be opened again at
  // every turn instead of waiting for news.
  if (junk.uidNext > 0) highest = std::max(highest, junk.uidNext - 1);
  if (status.uidNext > 0 && status.uidValidity == junk.uidValidity) highest = std::max(highest, status.uidNext - 1);
  if (!stop_) ledger_->SetMark(AccountName, folders.junk, {junk.uidValidity, highest});
  SelectInbox(client);
  inboxReselected_ = true;
}

void TImapInPlaceFilter::NoteNewInJunk(const std::string& junk, const ImapMailbox& box, const ImapMessage& message,
                                       const std::string& digest) {
  const std::string messageId = FirstHeaderValue(message.text, "Message-ID");
  ledger_->RecordSightings(AccountName,
                           {{0, junk, digest, messageId, message.info.size, box.uidValidity, message.info.uid}});
  if (ledger_->LearnedAs(AccountName, digest) == 1) return;
  if (!ledger_->FindSighting(AccountName, kInbox, digest, {}, 0)) {
    Log(DisplayMailboxName(junk) + " UID " + std::to_string(message.info.uid) +
        ": filed there without passing through INBOX (by the provider, a mail filter or an upload), so it is not "
        "your word; not learned");
    return;
  }
  LearnFromUser(message.text, digest, true, junk, box.uidValidity, message.info.uid, "put there by the user");
}

// Known by Message-ID and size, read from the headers alone: enough to know the message again
// when the user takes it out of Junk.
void TImapInPlaceFilter::NoteMailAlreadyInJunk(ImapClient& client, const std::string& junk, const ImapMailbox& status) {
  if (status.exists == 0 || status.uidNext <= 1) return;
  const ImapMailbox box = client.Select(junk, /*readOnly=*/true);
  inboxSelected_ = false;
  std::vector<Sighting> seen;
  client.Run("UID FETCH 1:" + std::to_string(status.uidNext - 1) + " (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])",
             [&](ImapResponse& response) {
               if (response.name != "FETCH" || response.data.empty()) return;
               const ImapValue& items = response.data[0];
               Sighting sighting{0, junk, {}, {}, 0, box.uidValidity, 0};
               for (size_t i = 0; i + 1 < items.items.size(); i += 2) {
                 const ImapValue& name = items.items[i];
                 const ImapValue& value = items.items[i + 1];
                 if (name.IsAtom("UID") && value.number <= UINT32_MAX) sighting.uid = static_cast<uint32_t>(value.number);
                 else if (name.IsAtom("RFC822.SIZE")) sighting.size = value.number;
                 else if (name.kind == ImapValue::Kind::Atom && StartsWithCaseless(name.text, "BODY["))
                   sighting.messageId = FirstHeaderValue(value.text, "Message-ID");
               }
               if (sighting.uid != 0 && !sighting.messageId.empty()) seen.push_back(std::move(sighting));
             });
  ledger_->RecordSightings(AccountName, seen);
  SelectInbox(client);
  inboxReselected_ = true;
}

// Rows that say a message lies in a folder where it no longer is would keep it in the spam
// list for ever (a folder that cannot be opened any more closes its rows with one line); rows settled long ago and sightings nobody renewed say nothing any more.
// Sightings of messages still in Junk are renewed here, since taking one out later is a rescue.
void TImapInPlaceFilter::PruneLedger(ImapClient& client) {
  const auto now = std::chrono::steady_clock::now();
  if (lastPruned_ && now - *lastPruned_ < kPruneEvery) return;
  std::map<std::string, std::vector<MoveRecord>> byFolder;
  for (MoveRecord& row : ledger_->MovedOrCopied(AccountName)) byFolder[row.toFolder].push_back(std::move(row));
  if (!folders_.junk.empty()) byFolder[folders_.junk];  // for its sightings
  std::vector<int64_t> gone;
  for (const auto& [folder, rows] : byFolder) {
    if (stop_) return;
    inboxSelected_ = false;
    CheckMovedStillThere(client, folder, rows, gone);
  }
  ledger_->MarkGone(gone);
  const LedgerPruned pruned = ledger_->Prune(AccountName, LedgerCutoff(kLedgerKeepDays));
  lastPruned_ = now;
  SelectInbox(client);
  inboxReselected_ = true;  // what came meanwhile went unannounced
  if (gone.empty() && !pruned.Any()) return;
  Log("ledger tidied: " + std::to_string(gone.size()) + " moved message(s) no longer where they were put (no longer " +
      "listed as spam), " + std::to_string(pruned.moves) + " settled move(s), " + std::to_string(pruned.sightings) +
      " sighting(s) and " + std::to_string(pruned.appends) + " record(s) of delivered mail older than " + std::to_string(kLedgerKeepDays) + " days removed");
}

void TImapInPlaceFilter::CheckMovedStillThere(ImapClient& client, const std::string& folder,
                                              const std::vector<MoveRecord>& rows, std::vector<int64_t>& gone) {
  const std::optional<ImapMailbox> box = SelectElsewhere(client, folder);  // closes the rows of a folder gone
  if (!box) return;
  std::map<uint32_t, int64_t> moved;  // UID -> row
  for (const MoveRecord& row : rows) {
    if (row.toUid == 0 || row.toValidity == 0) continue;  // not known where: found by search when needed
    if (row.toValidity != box->uidValidity) gone.push_back(row.id);  // the folder was renumbered
    else moved.emplace(row.toUid, row.id);
  }
  std::map<uint32_t, int64_t> sighted;
  if (folder == folders_.junk) {
    for (const Sighting& s : ledger_->SightingsIn(AccountName, folder)) {
      if (s.uid != 0 && s.uidValidity == box->uidValidity) sighted.emplace(s.uid, s.id);
    }
  }
  std::vector<uint32_t> asked;
  for (const auto& [uid, id] : moved) asked.push_back(uid);
  for (const auto& [uid, id] : sighted) asked.push_back(uid);
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  std::set<uint32_t> present;
  for (size_t start = 0; start < asked.size() && box->exists > 0; start += kUidsPerCheck) {
    const std::vector<uint32_t> part(asked.begin() + static_cast<std::ptrdiff_t>(start),
                                     asked.begin() + static_cast<std::ptrdiff_t>(std::min(start + kUidsPerCheck, asked.size())));
    client.ListMessages(FormatUidSet(part), [&](const ImapMessageInfo& info) { present.insert(info.uid); });
  }
  std::vector<int64_t> renewed;
  for (const auto& [uid, id] : moved) {
    if (!present.count(uid)) gone.push_back(id);
  }
  for (const auto& [uid, id] : sighted) {
    if (present.count(uid)) renewed.push_back(id);
  }
  ledger_->RenewSightings(renewed);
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
  if (SelectElsewhere(client, row.toFolder)) {  // a folder that is gone holds no copy
    client.FetchMessages(std::to_string(row.toUidFloor) + ":*", [&](ImapMessage&& message) {
      if (!found && message.info.uid >= row.toUidFloor && Md5Hex(message.text) == row.digest) found = message.info.uid;
    });
  }
  inbox_ = client.Select(kInbox);
  return found;
}

}  // namespace korvant
