// New INBOX mail of an in-place account: found by UID above the mark, judged by the filter
// in batches, moved by its level's action; the mark moves on with each finished batch.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>

#include "base/digest.h"
#include "imap/in_place_filter.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"

namespace korvant {

namespace {

constexpr const char* kInbox = "INBOX";

const char* ActionText(FilterAction action) {
  switch (action) {
    case FilterAction::Deliver: return "deliver";
    case FilterAction::Store: return "store";
    case FilterAction::Delete: return "delete";
  }
  return "deliver";
}

// The highest UID the mailbox holds now (UIDNEXT - 1 when the server said it).
uint32_t HighestUid(ImapClient& client, const ImapMailbox& box) {
  if (box.uidNext > 0) return box.uidNext - 1;
  uint32_t highest = 0;
  if (box.exists > 0) client.ListMessages("*", [&](const ImapMessageInfo& info) { highest = std::max(highest, info.uid); });
  return highest;
}

}  // namespace

void TImapInPlaceFilter::SelectInbox(ImapClient& client) {
  inbox_ = client.Select(kInbox);
  inboxSelected_ = true;
  const std::optional<FolderMark> mark = ledger_->Mark(AccountName, kInbox);
  if (!mark) {
    FirstStart(client);
    return;
  }
  if (mark->uidValidity != inbox_.uidValidity) {
    Log("the server renumbered INBOX (UIDVALIDITY " + std::to_string(mark->uidValidity) + " -> " +
        std::to_string(inbox_.uidValidity) + "); its messages are left alone, filtering goes on with the next new one");
  } else if (inbox_.uidNext > 0 && inbox_.uidNext <= mark->lastUid) {
    Log("the UIDs of INBOX went backwards (next UID " + std::to_string(inbox_.uidNext) + ", " +
        std::to_string(mark->lastUid) + " seen before); filtering goes on with the next new message");
  } else {
    if (mark->scanEnd > mark->lastUid) Scan(client, *mark, /*first=*/false);
    return;
  }
  ledger_->SetMark(AccountName, kInbox, {inbox_.uidValidity, HighestUid(client, inbox_)});
  ledger_->SetScan(AccountName, kInbox, 0, 0);
}

// Existing mail is left alone unless the account asks to scan the last days of it. The scan's
// window is written with the mark before it starts, so a scan cut short goes on where it
// stopped with the same window instead of taking all it left for new mail.
void TImapInPlaceFilter::FirstStart(ImapClient& client) {
  const uint32_t highest = HighestUid(client, inbox_);
  if (ScanExistingDays <= 0 || Receiving || highest == 0) {
    ledger_->SetMark(AccountName, kInbox, {inbox_.uidValidity, highest});
    Log("first start: the " + std::to_string(inbox_.exists) + " messages in INBOX are left alone" +
        (Receiving ? "" : "; filtering starts with the next new one"));
    return;
  }
  FolderMark mark{inbox_.uidValidity, 0};
  mark.scanSince = static_cast<int64_t>(std::time(nullptr)) - int64_t{ScanExistingDays} * 86400;
  mark.scanEnd = highest;
  ledger_->SetMark(AccountName, kInbox, mark);
  ledger_->SetScan(AccountName, kInbox, mark.scanSince, mark.scanEnd);
  Scan(client, mark, /*first=*/true);
}

// The messages of the scan's window above the mark that arrived since its bound.
void TImapInPlaceFilter::Scan(ImapClient& client, const FolderMark& mark, bool first) {
  std::vector<NewMessage> recent;
  client.ListMessages(std::to_string(mark.lastUid + 1) + ":" + std::to_string(mark.scanEnd),
                      [&](const ImapMessageInfo& info) {
                        const std::optional<int64_t> arrived = ParseInternalDate(info.internalDate);
                        if (info.uid > mark.lastUid && info.uid <= mark.scanEnd && !info.HasFlag("\\Deleted") &&
                            (!arrived || *arrived >= mark.scanSince))
                          recent.push_back({info.uid, info.size});
                      });
  std::sort(recent.begin(), recent.end(), [](const NewMessage& a, const NewMessage& b) { return a.uid < b.uid; });
  const int64_t days = (static_cast<int64_t>(std::time(nullptr)) - mark.scanSince + 86399) / 86400;
  if (first) {
    Log("first start: filtering the " + std::to_string(recent.size()) + " messages of the last " +
        std::to_string(ScanExistingDays) + " days in INBOX");
  } else {
    Log("the first scan was cut short; it goes on with the " + std::to_string(recent.size()) +
        " messages left of it that arrived in its window (the last " + std::to_string(days) + " days)");
  }
  settings_ = CurrentSettings ? CurrentSettings() : InPlaceSettings{};
  ProcessUids(client, folders_, recent);
  if (stop_) throw EMailInterrupted(MailProtocol::Imap);
  ledger_->SetMark(AccountName, kInbox, {inbox_.uidValidity, mark.scanEnd});
  ledger_->SetScan(AccountName, kInbox, 0, 0);
}

void TImapInPlaceFilter::ProcessInbox(ImapClient& client, const Folders& folders) {
  if (!inboxSelected_) SelectInbox(client);
  const FolderMark mark = ledger_->Mark(AccountName, kInbox).value_or(FolderMark{inbox_.uidValidity, 0});
  std::vector<NewMessage> fresh;
  uint32_t highest = mark.lastUid;
  // "n:*" also answers with the last message when no UID reaches n; only higher ones count.
  client.ListMessages(std::to_string(mark.lastUid + 1) + ":*", [&](const ImapMessageInfo& info) {
    if (info.uid <= mark.lastUid) return;
    highest = std::max(highest, info.uid);
    if (!info.HasFlag("\\Deleted")) fresh.push_back({info.uid, info.size});  // else the user is deleting it
  });
  std::sort(fresh.begin(), fresh.end(), [](const NewMessage& a, const NewMessage& b) { return a.uid < b.uid; });
  ProcessUids(client, folders, fresh);
  if (!stop_ && highest > mark.lastUid) ledger_->SetMark(AccountName, kInbox, {inbox_.uidValidity, highest});
}

// Batches of at most kBatchMessages messages and kBatchBytes bytes (at least one message).
void TImapInPlaceFilter::ProcessUids(ImapClient& client, const Folders& folders, const std::vector<NewMessage>& messages) {
  for (size_t start = 0; start < messages.size() && !stop_;) {
    std::vector<uint32_t> part;
    uint64_t bytes = 0;
    for (size_t i = start; i < messages.size() && part.size() < kBatchMessages; ++i) {
      const uint64_t size = std::min<uint64_t>(messages[i].size, MessageKeep);
      if (!part.empty() && bytes + size > kBatchBytes) break;
      bytes += size;
      part.push_back(messages[i].uid);
    }
    std::vector<Fetched> batch = FetchBatch(client, part);
    HandleBatch(client, folders, batch);
    if (stop_) return;
    ledger_->SetMark(AccountName, kInbox, {inbox_.uidValidity, part.back()});
    sessionWorked_ = true;
    start += part.size();
  }
}

// The texts of the batch. When the server refuses the set, the messages it did not give are
// asked for one by one, so one it will not give (damaged in its store) costs only itself.
std::vector<TImapInPlaceFilter::Fetched> TImapInPlaceFilter::FetchBatch(ImapClient& client,
                                                                      const std::vector<uint32_t>& uids) {
  std::vector<Fetched> batch;
  const auto take = [&](ImapMessage&& message) {
    if (message.info.HasFlag("\\Deleted")) return;
    Fetched fetched;
    fetched.uid = message.info.uid;
    fetched.size = message.info.size;
    fetched.digest = Md5Hex(message.text);
    fetched.messageId = FirstHeaderValue(message.text, "Message-ID");
    fetched.truncated = message.truncated;
    fetched.text = std::move(message.text);
    batch.push_back(std::move(fetched));
  };
  try {
    client.FetchMessages(FormatUidSet(uids), take, kBatchBytes);
  } catch (const EMailReplyError& refusal) {
    SurviveRefusal(client, refusal);
    std::set<uint32_t> given;
    for (const Fetched& fetched : batch) given.insert(fetched.uid);
    for (const uint32_t uid : uids) {
      if (given.count(uid)) continue;
      try {
        client.FetchMessages(std::to_string(uid), take);
      } catch (const EMailReplyError& one) {
        SurviveRefusal(client, one);
        Log("INBOX UID " + std::to_string(uid) + ": the server refused to give it (" + one.what() + "); left in INBOX");
      }
    }
  }
  std::sort(batch.begin(), batch.end(), [](const Fetched& a, const Fetched& b) { return a.uid < b.uid; });
  return batch;
}

void TImapInPlaceFilter::HandleBatch(ImapClient& client, const Folders& folders, std::vector<Fetched>& batch) {
  // Seen in INBOX: should the user move one into Junk, that is the user's word.
  std::vector<Sighting> seen;
  for (const Fetched& message : batch) {
    seen.push_back({0, kInbox, message.digest, message.messageId, message.size, inbox_.uidValidity, message.uid});
  }
  ledger_->RecordSightings(AccountName, seen);
  std::vector<Fetched*> judged;
  for (Fetched& message : batch) {
    if (ledger_->ClaimAppended(AccountName, inbox_.uidValidity, message.uid, message.digest)) {
      if (!Receiving)
        Log("INBOX UID " + std::to_string(message.uid) +
            ": appended by KORVANT's delivery (fetched mail was judged when it was fetched); left alone");
      continue;
    }
    const Arrival arrival = Classify(client, message);
    if (arrival == Arrival::New) judged.push_back(&message);
    if (arrival == Arrival::Rescued) MarkNotJunk(client, message.uid);
  }
  if (Receiving) return;  // a delivery target's new mail is KORVANT's own or not its business
  JudgeAll(judged);
  std::vector<Fetched*> toJunk, toTrash;
  for (Fetched* message : judged) {
    if (!message->verdict || !message->verdict->judged) {
      LogVerdict(*message, "not judged, left in INBOX");
      continue;
    }
    const FilterAction action = settings_.actions[static_cast<size_t>(message->verdict->level)];
    const std::string& target = action == FilterAction::Store ? folders.junk : folders.trash;
    if (action == FilterAction::Deliver) {
      LogVerdict(*message, "deliver, left in INBOX");
    } else if (target.empty()) {
      LogVerdict(*message, std::string(ActionText(action)) + ", left in INBOX (no " +
                               (action == FilterAction::Store ? "Junk" : "Trash") + " folder)");
    } else {
      (action == FilterAction::Store ? toJunk : toTrash).push_back(message);
    }
  }
  MoveAll(client, folders.junk, toJunk, true);
  MoveAll(client, folders.trash, toTrash, false);
}

// A message KORVANT moved that is back in INBOX was rescued by the user: learned as ham and
// never moved again (a move gives it a new UID, so it looks like new mail). The same holds
// for one that was in Junk by anyone else's doing and that the user took out.
TImapInPlaceFilter::Arrival TImapInPlaceFilter::Classify(ImapClient& client, const Fetched& message) {
  const std::string where = "INBOX UID " + std::to_string(message.uid);
  if (const std::vector<MoveRecord> moved = ledger_->MovedByDigest(AccountName, message.digest); !moved.empty()) {
    const std::optional<MoveRecord> left = FirstThatLeft(client, moved);
    if (!left) {
      Log(where + ": another copy of a message moved to " + DisplayMailboxName(moved.front().toFolder) +
          " before, which is still there; " + (Receiving ? "left alone" : "judged anew"));
      return Arrival::New;
    }
    LearnFromUser(message.text, message.digest, false, kInbox, inbox_.uidValidity, message.uid,
                  "the user moved it back out of " + DisplayMailboxName(left->toFolder));
    ledger_->SetState(left->id, MoveState::Rescued);
    return Arrival::Rescued;
  }
  const std::optional<MoveRecord> row = ledger_->FindByDigest(AccountName, message.digest);
  if (row && (row->state == MoveState::Rescued || row->state == MoveState::Released)) {
    Log(where + ": given back to INBOX before, left alone");
    return Arrival::LeftAlone;
  }
  return RescueFromJunk(client, message);
}

// A message that was in Junk, not moved there by KORVANT (there before the first start, filed
// by the provider, put there by the user), and that has now left it for INBOX.
TImapInPlaceFilter::Arrival TImapInPlaceFilter::RescueFromJunk(ImapClient& client, const Fetched& message) {
  const std::string where = "INBOX UID " + std::to_string(message.uid);
  const std::optional<int> learned = ledger_->LearnedAs(AccountName, message.digest);
  std::optional<Sighting> inJunk;
  if (!folders_.junk.empty())
    inJunk = ledger_->FindSighting(AccountName, folders_.junk, message.digest, message.messageId, message.size);
  if (learned == 0 || (inJunk && inJunk->rescued)) {
    Log(where + ": the user took it out of Junk before, left alone");
    return Arrival::LeftAlone;
  }
  if (!learned && !inJunk) return Arrival::New;
  if (inJunk && !JunkCopyLeft(client, *inJunk)) {
    Log(where + ": another copy of a message that is in " + DisplayMailboxName(folders_.junk) + "; " +
        (Receiving ? "left alone" : "judged anew"));
    return Arrival::New;
  }
  LearnFromUser(message.text, message.digest, false, kInbox, inbox_.uidValidity, message.uid, "the user moved it back out of Junk");
  if (inJunk) ledger_->SetRescued(inJunk->id);
  return Arrival::Rescued;
}

bool TImapInPlaceFilter::JunkCopyLeft(ImapClient& client, const Sighting& sighting) {
  CopyAt copy{sighting.folder, sighting.uidValidity, sighting.uid, sighting.digest, sighting.messageId, sighting.size};
  const std::optional<ImapMailbox> junk = SelectElsewhere(client, sighting.folder);
  const bool there = junk && StillThere(client, *junk, copy);
  ReselectInbox(client);
  return !there;
}

// Of the copies KORVANT moved with these bytes, the first that has left its folder: a message
// with the same bytes in INBOX is then that one, rescued; while every copy is still where it
// went, it is another copy (sent twice). Where the server did not say a copy's new UID, the
// folder is searched for it; a copy whose folder is gone has left it.
std::optional<MoveRecord> TImapInPlaceFilter::FirstThatLeft(ImapClient& client, const std::vector<MoveRecord>& rows) {
  // A copy found by search must not be one that another row knows by its UID.
  std::map<std::string, std::set<uint32_t>> taken;
  for (const MoveRecord& row : rows) {
    if (row.toUid != 0) taken[row.toFolder].insert(row.toUid);
  }
  std::optional<MoveRecord> left;
  for (const MoveRecord& row : rows) {
    CopyAt copy{row.toFolder, row.toValidity, row.toUid, row.digest, row.messageId, row.size};
    const std::optional<ImapMailbox> target = SelectElsewhere(client, row.toFolder);
    if (!target || !StillThere(client, *target, copy, taken[row.toFolder])) {
      left = row;
      break;
    }
    if (copy.uid != row.toUid) {
      taken[row.toFolder].insert(copy.uid);
      MoveRecord found = row;
      found.toValidity = copy.validity;
      found.toUid = copy.uid;
      ledger_->FinishMoves({found});
    }
  }
  ReselectInbox(client);
  return left;
}

// Every message goes to the filter at once (they run at most seven at a time, as all
// filters do); the verdicts come back on the owner's thread.
void TImapInPlaceFilter::JudgeAll(std::vector<Fetched*>& messages) {
  if (messages.empty() || !Filter) return;
  struct Waiting {
    std::mutex mutex;
    std::condition_variable done;
    size_t left = 0;
    std::vector<std::optional<InPlaceVerdict>> verdicts;
  };
  auto waiting = std::make_shared<Waiting>();
  waiting->left = messages.size();
  waiting->verdicts.resize(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    std::string text = ReceivedText(Host, messages[i]->text);
    Synchronize([&] {
      Filter(std::move(text), [waiting, i](InPlaceVerdict verdict) {
        std::lock_guard lock(waiting->mutex);
        waiting->verdicts[i] = std::move(verdict);
        --waiting->left;
        waiting->done.notify_all();
      });
    });
  }
  std::unique_lock lock(waiting->mutex);
  while (waiting->left > 0) {
    if (stop_) throw EMailInterrupted(MailProtocol::Imap);
    waiting->done.wait_for(lock, std::chrono::milliseconds(100));
  }
  for (size_t i = 0; i < messages.size(); ++i) messages[i]->verdict = std::move(waiting->verdicts[i]);
}

void TImapInPlaceFilter::MoveAll(ImapClient& client, const std::string& target, std::vector<Fetched*>& messages,
                                 bool junk) {
  if (messages.empty()) return;
  const std::string action = junk ? "store" : "delete";
  if (DryRun) {
    for (const Fetched* m : messages) LogVerdict(*m, action + ", would be moved to " + DisplayMailboxName(target) + " (dry run)");
    return;
  }
  // Without MOVE a crash between copying and removing the original leaves two; the
  // target's next UID tells the next start where to look for the copy.
  const uint32_t floor = client.Has("MOVE") ? 0 : client.Status(target).uidNext;
  std::vector<MoveRecord> rows;
  std::vector<uint32_t> uids;
  for (const Fetched* m : messages) {
    MoveRecord row;
    row.account = AccountName;
    row.digest = m->digest;
    DescribeInRecord(row, m->text, *m->verdict);
    row.fromFolder = kInbox;
    row.fromValidity = inbox_.uidValidity;
    row.fromUid = m->uid;
    row.toFolder = target;
    row.toUidFloor = floor;
    row.toJunk = junk;
    row.size = m->size;
    rows.push_back(std::move(row));
    uids.push_back(m->uid);
  }
  ledger_->BeginMoves(rows);
  std::map<uint32_t, std::string> refused;
  try {
    if (junk) SetJunkKeywords(client, FormatUidSet(uids), true);
    refused = MoveRows(client, target, rows);
  } catch (const EMailReplyError&) {
    // An outage: what was refused did not happen, and is judged again by the next session.
    if (client.Has("MOVE")) {
      for (const MoveRecord& row : rows) {
        if (row.state == MoveState::Moving) ledger_->Forget(row.id);
      }
    }
    throw;
  }
  for (const Fetched* m : messages) {
    const auto refusal = refused.find(m->uid);
    if (refusal == refused.end()) LogVerdict(*m, action + ", moved to " + DisplayMailboxName(target));
    else LogVerdict(*m, action + ", left in INBOX: the server refused to move it (" + refusal->second + ")");
  }
}

// The whole set at once; when the server refuses that, one message after another, so a
// message it will not take (its size, a quota) costs only itself. Gives the refused UIDs
// with the server's answer.
std::map<uint32_t, std::string> TImapInPlaceFilter::MoveRows(ImapClient& client, const std::string& target,
                                                             std::vector<MoveRecord>& rows) {
  std::map<uint32_t, std::string> refused;
  std::vector<uint32_t> uids;
  for (const MoveRecord& row : rows) uids.push_back(row.fromUid);
  try {
    FinishMoved(client.Move(FormatUidSet(uids), target), rows);
    return refused;
  } catch (const EMailReplyError& refusal) {
    // Renamed or deleted while KORVANT works in it: no message could go there. The session
    // ends (the caller forgets the rows) and the next one looks for the folder again, with
    // these messages still new.
    const std::string answer = refusal.what();
    if (answer.find("[TRYCREATE]") != std::string::npos || answer.find("[NONEXISTENT]") != std::string::npos) {
      throw EMailReplyError(MailProtocol::Imap, "the folder " + DisplayMailboxName(target) + " is gone (" + answer +
                                                    "); the messages stay in INBOX and are judged again once it is "
                                                    "found or made anew");
    }
    if (rows.size() == 1) {
      Refused(client, rows.front(), refusal);
      refused[rows.front().fromUid] = refusal.what();
      return refused;
    }
  }
  for (MoveRecord& row : rows) {
    std::vector<MoveRecord> one{row};
    try {
      FinishMoved(client.Move(std::to_string(row.fromUid), target), one);
      row = one.front();
    } catch (const EMailReplyError& refusal) {
      Refused(client, row, refusal);
      refused[row.fromUid] = refusal.what();
    }
  }
  return refused;
}

void TImapInPlaceFilter::FinishMoved(const ImapMoveResult& moved, std::vector<MoveRecord>& rows) {
  for (MoveRecord& row : rows) {
    row.state = MoveState::Moved;
    if (const auto found = moved.copied.targetUids.find(row.fromUid); found != moved.copied.targetUids.end()) {
      row.toValidity = moved.copied.targetValidity;
      row.toUid = found->second;
    }
  }
  ledger_->FinishMoves(rows);
  if (moved.originalsLeftDeleted && !toldLeftDeleted_) {
    toldLeftDeleted_ = true;
    Log("the server has neither MOVE nor UIDPLUS: moved messages stay in INBOX marked as deleted until your mail "
        "program expunges them (KORVANT never expunges the whole INBOX, which would also remove what you marked)");
  }
}

// A refused UID MOVE moved nothing, so its row goes. Without MOVE the refusal may have come
// after the copy was made: the row stays unfinished for the next start to settle.
void TImapInPlaceFilter::Refused(ImapClient& client, const MoveRecord& row, const EMailReplyError& refusal) {
  if (client.Has("MOVE")) ledger_->Forget(row.id);
  SurviveRefusal(client, refusal);
}

// What the phone's mail program shows: $Junk on what KORVANT files as spam, $NotJunk on what
// the user or a release gave back. Set before the move, so the keywords travel with the message.
void TImapInPlaceFilter::SetJunkKeywords(ImapClient& client, const std::string& uids, bool junk) {
  if (!inbox_.keywords) {
    if (!toldNoKeywords_) Log("the server keeps no keywords in INBOX (no \\* in PERMANENTFLAGS); $Junk and $NotJunk are not set");
    toldNoKeywords_ = true;
    return;
  }
  try {
    client.AddFlags(uids, junk ? "($Junk)" : "($NotJunk)");
    client.RemoveFlags(uids, junk ? "($NotJunk)" : "($Junk)");
  } catch (const EMailReplyError& refusal) {
    SurviveRefusal(client, refusal);  // a server that refuses the keyword still takes the move
  }
}

void TImapInPlaceFilter::MarkNotJunk(ImapClient& client, uint32_t uid) {
  if (!DryRun) SetJunkKeywords(client, std::to_string(uid), false);
}

void TImapInPlaceFilter::LogVerdict(const Fetched& message, const std::string& what) {
  std::string line = "INBOX UID " + std::to_string(message.uid);
  if (message.verdict && message.verdict->judged) {
    line += ": level " + std::to_string(static_cast<int>(message.verdict->level)) + ", index " +
            (message.verdict->spamIndex.empty() ? "?" : message.verdict->spamIndex);
  }
  if (message.truncated) line += " (judged by its first " + std::to_string(MessageKeep >> 20) + " MiB)";
  line += ": " + what;
  if (message.verdict)
    line += CountedFindingsText(message.verdict->networkFindings, message.verdict->reputationFindings);
  // A dry run is read to see what would happen to which message: the log must name it.
  if (DryRun) {
    line += "; From \"" + LoggableText(FirstHeaderValue(message.text, "From")) + "\", Subject \"" +
            LoggableText(FirstHeaderValue(message.text, "Subject")) + "\", Message-ID \"" +
            LoggableText(message.messageId) + "\"";
  }
  Log(line);
}

}  // namespace korvant
