#include "imap/in_place_arrivals.h"

#include <map>

#include "base/digest.h"
#include "imap/mailbox_name.h"
#include "imap/sorted_mail_learner.h"
#include "imap/uid_set.h"

namespace korvant {

namespace {
constexpr const char* kInbox = InPlaceSession::kInbox;
// Copies found by search that are compared byte for byte, at most.
constexpr size_t kMaxCandidates = 20;
}  // namespace

ArrivalClassifier::ArrivalClassifier(InPlaceSession& session, SortedMailLearner& learner)
    : session_(session), learner_(learner) {}

// A message KORVANT moved that is back in INBOX was rescued by the user: learned as ham and
// never moved again (a move gives it a new UID, so it looks like new mail). The same holds
// for one that was in Junk by anyone else's doing and that the user took out.
ArrivalClassifier::Arrival ArrivalClassifier::Classify(const InboxMessage& message) {
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  const std::string where = "INBOX UID " + std::to_string(message.uid);
  if (const std::vector<MoveRecord> moved = ledger.MovedByDigest(account, message.digest); !moved.empty()) {
    const std::optional<MoveRecord> left = FirstThatLeft(moved);
    if (!left) {
      session_.Log(where + ": another copy of a message moved to " + DisplayMailboxName(moved.front().toFolder) +
                   " before, which is still there; " + (session_.account.receiving ? "left alone" : "judged anew"));
      return Arrival::New;
    }
    learner_.LearnFromUser(message.text, message.digest, false, kInbox, session_.inbox.uidValidity, message.uid,
                           "the user moved it back out of " + DisplayMailboxName(left->toFolder));
    ledger.SetState(left->id, MoveState::Rescued);
    return Arrival::Rescued;
  }
  const std::optional<MoveRecord> row = ledger.FindByDigest(account, message.digest);
  if (row && (row->state == MoveState::Rescued || row->state == MoveState::Released)) {
    session_.Log(where + ": given back to INBOX before, left alone");
    return Arrival::LeftAlone;
  }
  return RescueFromJunk(message);
}

// A message that was in Junk, not moved there by KORVANT (there before the first start, filed
// by the provider, put there by the user), and that has now left it for INBOX.
ArrivalClassifier::Arrival ArrivalClassifier::RescueFromJunk(const InboxMessage& message) {
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  const std::string where = "INBOX UID " + std::to_string(message.uid);
  const std::optional<int> learned = ledger.LearnedAs(account, message.digest);
  std::optional<Sighting> inJunk;
  if (!session_.folders.junk.empty())
    inJunk = ledger.FindSighting(account, session_.folders.junk, message.digest, message.messageId, message.size);
  if (learned == 0 || (inJunk && inJunk->rescued)) {
    session_.Log(where + ": the user took it out of Junk before, left alone");
    return Arrival::LeftAlone;
  }
  if (!learned && !inJunk) return Arrival::New;
  if (inJunk && !JunkCopyLeft(*inJunk)) {
    session_.Log(where + ": another copy of a message that is in " + DisplayMailboxName(session_.folders.junk) + "; " +
                 (session_.account.receiving ? "left alone" : "judged anew"));
    return Arrival::New;
  }
  learner_.LearnFromUser(message.text, message.digest, false, kInbox, session_.inbox.uidValidity, message.uid,
                         "the user moved it back out of Junk");
  if (inJunk) ledger.SetRescued(inJunk->id);
  return Arrival::Rescued;
}

bool ArrivalClassifier::JunkCopyLeft(const Sighting& sighting) {
  CopyAt copy{sighting.folder, sighting.uidValidity, sighting.uid, sighting.digest, sighting.messageId, sighting.size};
  const std::optional<ImapMailbox> junk = session_.SelectElsewhere(sighting.folder);
  const bool there = junk && StillThere(*junk, copy);
  session_.ReselectInbox();
  return !there;
}

// Of the copies KORVANT moved with these bytes, the first that has left its folder: a message
// with the same bytes in INBOX is then that one, rescued; while every copy is still where it
// went, it is another copy (sent twice). Where the server did not say a copy's new UID, the
// folder is searched for it; a copy whose folder is gone has left it.
std::optional<MoveRecord> ArrivalClassifier::FirstThatLeft(const std::vector<MoveRecord>& rows) {
  ImapLedger& ledger = session_.Ledger();
  // A copy found by search must not be one that another row knows by its UID.
  std::map<std::string, std::set<uint32_t>> taken;
  for (const MoveRecord& row : rows) {
    if (row.toUid != 0) taken[row.toFolder].insert(row.toUid);
  }
  std::optional<MoveRecord> left;
  for (const MoveRecord& row : rows) {
    CopyAt copy{row.toFolder, row.toValidity, row.toUid, row.digest, row.messageId, row.size};
    const std::optional<ImapMailbox> target = session_.SelectElsewhere(row.toFolder);
    if (!target || !StillThere(*target, copy, taken[row.toFolder])) {
      left = row;
      break;
    }
    if (copy.uid != row.toUid) {
      taken[row.toFolder].insert(copy.uid);
      MoveRecord found = row;
      found.toValidity = copy.validity;
      found.toUid = copy.uid;
      ledger.FinishMoves({found});
    }
  }
  session_.ReselectInbox();
  return left;
}

bool ArrivalClassifier::StillThere(const ImapMailbox& box, CopyAt& copy, const std::set<uint32_t>& taken) {
  ImapClient& client = session_.Client();
  if (copy.uid != 0 && copy.validity == box.uidValidity) {
    bool there = false;
    client.ListMessages(std::to_string(copy.uid), [&](const ImapMessageInfo& info) {
      there = there || (info.uid == copy.uid && !info.HasFlag("\\Deleted"));
    });
    return there;
  }
  ImapCommand criteria;
  if (!copy.messageId.empty()) {
    criteria = {{"HEADER Message-ID ", false}, ImapString(copy.messageId)};
  } else if (copy.size > 0) {
    criteria = {{"LARGER " + std::to_string(copy.size - 1) + " SMALLER " + std::to_string(copy.size + 1), false}};
  } else {
    return false;  // nothing to know it by: it counts as gone
  }
  if (box.exists == 0) return false;
  std::vector<uint32_t> found = client.Search(criteria);
  if (found.size() > kMaxCandidates) found.erase(found.begin(), found.end() - kMaxCandidates);
  if (found.empty()) return false;
  std::vector<uint32_t> candidates;
  client.ListMessages(FormatUidSet(found), [&](const ImapMessageInfo& info) {
    if (!info.HasFlag("\\Deleted") && (copy.size == 0 || info.size == copy.size) && !taken.count(info.uid))
      candidates.push_back(info.uid);
  });
  if (candidates.empty()) return false;
  uint32_t same = 0;
  if (copy.digest.empty()) {
    same = candidates.front();
  } else {
    client.FetchMessages(FormatUidSet(candidates), [&](ImapMessage&& message) {
      if (same == 0 && Md5Hex(message.text) == copy.digest) same = message.info.uid;
    });
  }
  if (same == 0) return false;
  copy.validity = box.uidValidity;
  copy.uid = same;
  return true;
}

}  // namespace korvant
