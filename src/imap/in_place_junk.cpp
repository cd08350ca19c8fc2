#include "imap/in_place_junk.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/digest.h"
#include "imap/in_place_inbox.h"
#include "imap/mailbox_name.h"
#include "imap/sorted_mail_learner.h"
#include "imap/uid_set.h"

namespace korvant {

JunkLearner::JunkLearner(InPlaceSession& session, InboxJudge& inbox, SortedMailLearner& learner)
    : session_(session), inbox_(inbox), learner_(learner) {}

// STATUS first: a Junk folder whose next UID has not moved needs no more.
void JunkLearner::CheckJunk() {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  // Its own copy of the name: a folder found gone has the folders looked for anew.
  const std::string junkFolder = session_.folders.junk;
  if (junkFolder.empty() || session_.Stopping()) return;
  ImapMailbox status;
  try {
    status = client.Status(junkFolder);
  } catch (const EMailReplyError& refusal) {
    session_.SurviveRefusal(refusal);
    session_.Log("the Junk folder " + DisplayMailboxName(junkFolder) + " is gone (" + refusal.what() +
                 "); looking for it again");
    session_.FindFolders();
    return;
  }
  const std::optional<FolderMark> mark = ledger.Mark(account, junkFolder);
  if (!mark || mark->uidValidity != status.uidValidity) {
    // What was in Junk before KORVANT watched it (or before the server renumbered it) is
    // nobody's move, but the user may still take it out.
    NoteMailAlreadyInJunk(junkFolder, status);
    ledger.SetMark(account, junkFolder, {status.uidValidity, status.uidNext > 0 ? status.uidNext - 1 : 0});
    return;
  }
  if (status.uidNext > 0 && status.uidNext <= mark->lastUid + 1) return;
  // Only looked at: EXAMINE leaves \Recent and the flags as the user's client knows them.
  const ImapMailbox junk = client.Select(junkFolder, /*readOnly=*/true);
  session_.inboxSelected = false;
  std::vector<uint32_t> unknown;
  uint32_t highest = mark->lastUid;
  client.ListMessages(std::to_string(mark->lastUid + 1) + ":*", [&](const ImapMessageInfo& info) {
    if (info.uid <= mark->lastUid) return;
    highest = std::max(highest, info.uid);
    if (!ledger.IsOwnMove(account, junkFolder, junk.uidValidity, info.uid)) unknown.push_back(info.uid);
  });
  for (size_t start = 0; start < unknown.size() && !session_.Stopping(); start += InPlaceSession::kBatchMessages) {
    const size_t end = std::min(start + InPlaceSession::kBatchMessages, unknown.size());
    const std::vector<uint32_t> part(unknown.begin() + static_cast<std::ptrdiff_t>(start),
                                     unknown.begin() + static_cast<std::ptrdiff_t>(end));
    client.FetchMessages(FormatUidSet(part), [&](ImapMessage&& message) {
      if (message.info.HasFlag("\\Deleted")) return;  // the user is deleting it: nothing to learn
      const std::string digest = Md5Hex(message.text);
      std::optional<MoveRecord> row = ledger.FindByDigest(account, digest);
      // KORVANT's own move, on a server that did not say where the copy went (or a move
      // refused after its copy was made, which the next start settles).
      if (row && row->toFolder == junkFolder && row->toUid == 0 &&
          (row->state == MoveState::Moved || row->state == MoveState::Copied || row->state == MoveState::Moving)) {
        row->toValidity = junk.uidValidity;
        row->toUid = message.info.uid;
        ledger.FinishMoves({*row});
        return;
      }
      NoteNewInJunk(junkFolder, junk, message, digest);
    });
  }
  // UIDs below the folder's next one that were not listed are gone already (expunged): the
  // mark passes them, or a folder whose newest messages were deleted would be opened again at
  // every turn instead of waiting for news.
  if (junk.uidNext > 0) highest = std::max(highest, junk.uidNext - 1);
  if (status.uidNext > 0 && status.uidValidity == junk.uidValidity) highest = std::max(highest, status.uidNext - 1);
  if (!session_.Stopping()) ledger.SetMark(account, junkFolder, {junk.uidValidity, highest});
  inbox_.SelectInbox();
  session_.inboxReselected = true;
}

void JunkLearner::NoteNewInJunk(const std::string& junk, const ImapMailbox& box, const ImapMessage& message,
                                const std::string& digest) {
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  const std::string messageId = FirstHeaderValue(message.text, "Message-ID");
  ledger.RecordSightings(account, {{0, junk, digest, messageId, message.info.size, box.uidValidity, message.info.uid}});
  if (ledger.LearnedAs(account, digest) == 1) return;
  if (!ledger.FindSighting(account, InPlaceSession::kInbox, digest, {}, 0)) {
    session_.Log(
        DisplayMailboxName(junk) + " UID " + std::to_string(message.info.uid) +
        ": filed there without passing through INBOX (by the provider, a mail filter or an upload), so it is not "
        "your word; not learned");
    return;
  }
  learner_.LearnFromUser(message.text, digest, true, junk, box.uidValidity, message.info.uid, "put there by the user");
}

// Known by Message-ID and size, read from the headers alone: enough to know the message again
// when the user takes it out of Junk.
void JunkLearner::NoteMailAlreadyInJunk(const std::string& junk, const ImapMailbox& status) {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  if (status.exists == 0 || status.uidNext <= 1) return;
  const ImapMailbox box = client.Select(junk, /*readOnly=*/true);
  session_.inboxSelected = false;
  std::vector<Sighting> seen;
  client.Run(
      "UID FETCH 1:" + std::to_string(status.uidNext - 1) + " (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])",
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
  ledger.RecordSightings(account, seen);
  inbox_.SelectInbox();
  session_.inboxReselected = true;
}

// A move written as started but never finished: done when the original has left INBOX,
// finished when a copy exists (no MOVE), forgotten otherwise so the message is judged again.
void JunkLearner::RecoverUnfinished() {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  std::vector<MoveRecord> rows = ledger.Unfinished(account);
  if (rows.empty()) return;
  session_.inbox = client.Select(InPlaceSession::kInbox);
  session_.inboxSelected = false;  // SelectInbox still checks the mark
  for (MoveRecord& row : rows) {
    if (session_.Stopping()) return;
    RecoverMove(row);
  }
}

void JunkLearner::RecoverMove(MoveRecord& row) {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string what = "the move of INBOX UID " + std::to_string(row.fromUid) + " to " +
                           DisplayMailboxName(row.toFolder) + " that an earlier run left unfinished";
  if (row.fromValidity != session_.inbox.uidValidity) {
    ledger.SetState(row.id, MoveState::Gone);
    session_.Log(what + " cannot be checked (INBOX was renumbered)");
    return;
  }
  std::optional<ImapMessageInfo> original;
  client.ListMessages(std::to_string(row.fromUid), [&](const ImapMessageInfo& info) {
    if (info.uid == row.fromUid) original = info;
  });
  if (!original || original->HasFlag("\\Deleted")) {
    row.state = MoveState::Moved;
    ledger.FinishMoves({row});
    session_.Log(what + " was done");
    return;
  }
  const std::optional<uint32_t> copy = row.toUid != 0 ? std::optional<uint32_t>(row.toUid) : FindCopy(row);
  if (!copy) {
    ledger.Forget(row.id);
    session_.Log(what + " did not happen; the message is judged again");
    return;
  }
  const std::string uid = std::to_string(row.fromUid);
  client.AddFlags(uid, "(\\Deleted)");
  if (client.Has("UIDPLUS")) client.ExpungeUids(uid);
  row.toUid = *copy;
  row.state = MoveState::Moved;
  ledger.FinishMoves({row});
  session_.Log(what + " is finished");
}

// Without MOVE: a copy the server made before the crash, among the target's messages from
// the UID it was going to give next, recognised by its digest.
std::optional<uint32_t> JunkLearner::FindCopy(const MoveRecord& row) {
  ImapClient& client = session_.Client();
  if (row.toUidFloor == 0) return std::nullopt;
  std::optional<uint32_t> found;
  if (session_.SelectElsewhere(row.toFolder)) {  // a folder that is gone holds no copy
    client.FetchMessages(std::to_string(row.toUidFloor) + ":*", [&](ImapMessage&& message) {
      if (!found && message.info.uid >= row.toUidFloor && Md5Hex(message.text) == row.digest) found = message.info.uid;
    });
  }
  session_.inbox = client.Select(InPlaceSession::kInbox);
  return found;
}

}  // namespace korvant
