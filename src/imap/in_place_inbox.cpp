#include "imap/in_place_inbox.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/digest.h"
#include "fetch/mail_thread.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"

namespace korvant {

namespace {

constexpr const char* kInbox = InPlaceSession::kInbox;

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
  if (box.exists > 0)
    client.ListMessages("*", [&](const ImapMessageInfo& info) { highest = std::max(highest, info.uid); });
  return highest;
}

}  // namespace

InboxJudge::InboxJudge(InPlaceSession& session, ArrivalClassifier& arrivals, FilterCallback filter)
    : session_(session), arrivals_(arrivals), filter_(std::move(filter)) {}

void InboxJudge::SelectInbox() {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  session_.inbox = client.Select(kInbox);
  session_.inboxSelected = true;
  const std::optional<FolderMark> mark = ledger.Mark(account, kInbox);
  if (!mark) {
    FirstStart();
    return;
  }
  if (mark->uidValidity != session_.inbox.uidValidity) {
    session_.Log("the server renumbered INBOX (UIDVALIDITY " + std::to_string(mark->uidValidity) + " -> " +
                 std::to_string(session_.inbox.uidValidity) +
                 "); its messages are left alone, filtering goes on with the next new one");
  } else if (session_.inbox.uidNext > 0 && session_.inbox.uidNext <= mark->lastUid) {
    session_.Log("the UIDs of INBOX went backwards (next UID " + std::to_string(session_.inbox.uidNext) + ", " +
                 std::to_string(mark->lastUid) + " seen before); filtering goes on with the next new message");
  } else {
    if (mark->scanEnd > mark->lastUid) Scan(*mark, /*first=*/false);
    return;
  }
  ledger.SetMark(account, kInbox, {session_.inbox.uidValidity, HighestUid(client, session_.inbox)});
  ledger.SetScan(account, kInbox, 0, 0);
}

// Existing mail is left alone unless the account asks to scan the last days of it. The scan's
// window is written with the mark before it starts, so a scan cut short goes on where it
// stopped with the same window instead of taking all it left for new mail.
void InboxJudge::FirstStart() {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  const uint32_t highest = HighestUid(client, session_.inbox);
  if (session_.account.scanExistingDays <= 0 || session_.account.receiving || highest == 0) {
    ledger.SetMark(account, kInbox, {session_.inbox.uidValidity, highest});
    session_.Log("first start: the " + std::to_string(session_.inbox.exists) + " messages in INBOX are left alone" +
                 (session_.account.receiving ? "" : "; filtering starts with the next new one"));
    return;
  }
  FolderMark mark{session_.inbox.uidValidity, 0};
  mark.scanSince = static_cast<int64_t>(std::time(nullptr)) - int64_t{session_.account.scanExistingDays} * 86400;
  mark.scanEnd = highest;
  ledger.SetMark(account, kInbox, mark);
  ledger.SetScan(account, kInbox, mark.scanSince, mark.scanEnd);
  Scan(mark, /*first=*/true);
}

// The messages of the scan's window above the mark that arrived since its bound.
void InboxJudge::Scan(const FolderMark& mark, bool first) {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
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
    session_.Log("first start: filtering the " + std::to_string(recent.size()) + " messages of the last " +
                 std::to_string(session_.account.scanExistingDays) + " days in INBOX");
  } else {
    session_.Log("the first scan was cut short; it goes on with the " + std::to_string(recent.size()) +
                 " messages left of it that arrived in its window (the last " + std::to_string(days) + " days)");
  }
  session_.ReadSettings();
  ProcessUids(recent);
  if (session_.Stopping()) throw EMailInterrupted(MailProtocol::Imap);
  ledger.SetMark(account, kInbox, {session_.inbox.uidValidity, mark.scanEnd});
  ledger.SetScan(account, kInbox, 0, 0);
}

void InboxJudge::ProcessInbox() {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  if (!session_.inboxSelected) SelectInbox();
  const FolderMark mark = ledger.Mark(account, kInbox).value_or(FolderMark{session_.inbox.uidValidity, 0});
  std::vector<NewMessage> fresh;
  uint32_t highest = mark.lastUid;
  // "n:*" also answers with the last message when no UID reaches n; only higher ones count.
  client.ListMessages(std::to_string(mark.lastUid + 1) + ":*", [&](const ImapMessageInfo& info) {
    if (info.uid <= mark.lastUid) return;
    highest = std::max(highest, info.uid);
    if (!info.HasFlag("\\Deleted")) fresh.push_back({info.uid, info.size});  // else the user is deleting it
  });
  std::sort(fresh.begin(), fresh.end(), [](const NewMessage& a, const NewMessage& b) { return a.uid < b.uid; });
  ProcessUids(fresh);
  if (!session_.Stopping() && highest > mark.lastUid)
    ledger.SetMark(account, kInbox, {session_.inbox.uidValidity, highest});
}

// Batches of at most kBatchMessages messages and kBatchBytes bytes (at least one message).
void InboxJudge::ProcessUids(const std::vector<NewMessage>& messages) {
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  for (size_t start = 0; start < messages.size() && !session_.Stopping();) {
    std::vector<uint32_t> part;
    uint64_t bytes = 0;
    for (size_t i = start; i < messages.size() && part.size() < InPlaceSession::kBatchMessages; ++i) {
      const uint64_t size = std::min<uint64_t>(messages[i].size, session_.account.messageKeep);
      if (!part.empty() && bytes + size > InPlaceSession::kBatchBytes) break;
      bytes += size;
      part.push_back(messages[i].uid);
    }
    std::vector<Fetched> batch = FetchBatch(part);
    HandleBatch(batch);
    if (session_.Stopping()) return;
    ledger.SetMark(account, kInbox, {session_.inbox.uidValidity, part.back()});
    session_.worked = true;
    start += part.size();
  }
}

// The texts of the batch. When the server refuses the set, the messages it did not give are
// asked for one by one, so one it will not give (damaged in its store) costs only itself.
std::vector<InboxJudge::Fetched> InboxJudge::FetchBatch(const std::vector<uint32_t>& uids) {
  ImapClient& client = session_.Client();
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
    client.FetchMessages(FormatUidSet(uids), take, InPlaceSession::kBatchBytes);
  } catch (const EMailReplyError& refusal) {
    session_.SurviveRefusal(refusal);
    std::set<uint32_t> given;
    for (const Fetched& fetched : batch) given.insert(fetched.uid);
    for (const uint32_t uid : uids) {
      if (given.count(uid)) continue;
      try {
        client.FetchMessages(std::to_string(uid), take);
      } catch (const EMailReplyError& one) {
        session_.SurviveRefusal(one);
        session_.Log("INBOX UID " + std::to_string(uid) + ": the server refused to give it (" + one.what() +
                     "); left in INBOX");
      }
    }
  }
  std::sort(batch.begin(), batch.end(), [](const Fetched& a, const Fetched& b) { return a.uid < b.uid; });
  return batch;
}

void InboxJudge::HandleBatch(std::vector<Fetched>& batch) {
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  // Seen in INBOX: should the user move one into Junk, that is the user's word.
  std::vector<Sighting> seen;
  for (const Fetched& message : batch) {
    seen.push_back(
        {0, kInbox, message.digest, message.messageId, message.size, session_.inbox.uidValidity, message.uid});
  }
  ledger.RecordSightings(account, seen);
  std::vector<Fetched*> judged;
  for (Fetched& message : batch) {
    if (ledger.ClaimAppended(account, session_.inbox.uidValidity, message.uid, message.digest)) {
      if (!session_.account.receiving)
        session_.Log("INBOX UID " + std::to_string(message.uid) +
                     ": appended by KORVANT's delivery (fetched mail was judged when it was fetched); left alone");
      continue;
    }
    const ArrivalClassifier::Arrival arrival = arrivals_.Classify(message);
    if (arrival == ArrivalClassifier::Arrival::New) judged.push_back(&message);
    if (arrival == ArrivalClassifier::Arrival::Rescued) MarkNotJunk(message.uid);
  }
  if (session_.account.receiving) return;  // a delivery target's new mail is KORVANT's own or not its business
  JudgeAll(judged);
  std::vector<Fetched*> toJunk, toTrash;
  for (Fetched* message : judged) {
    if (!message->verdict || !message->verdict->judged) {
      LogVerdict(*message, "not judged, left in INBOX");
      continue;
    }
    const FilterAction action = session_.settings.actions[static_cast<size_t>(message->verdict->level)];
    const std::string& target = action == FilterAction::Store ? session_.folders.junk : session_.folders.trash;
    if (action == FilterAction::Deliver) {
      LogVerdict(*message, "deliver, left in INBOX");
    } else if (target.empty()) {
      LogVerdict(*message, std::string(ActionText(action)) + ", left in INBOX (no " +
                               (action == FilterAction::Store ? "Junk" : "Trash") + " folder)");
    } else {
      (action == FilterAction::Store ? toJunk : toTrash).push_back(message);
    }
  }
  MoveAll(session_.folders.junk, toJunk, true);
  MoveAll(session_.folders.trash, toTrash, false);
}

// Every message goes to the filter at once (they run at most seven at a time, as all
// filters do); the verdicts come back on the owner's thread.
void InboxJudge::JudgeAll(std::vector<Fetched*>& messages) {
  if (messages.empty() || !filter_) return;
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
    std::string text = TMailThread::ReceivedText(session_.account.host, messages[i]->text);
    session_.RunOnOwnerThread([&] {
      filter_(std::move(text), [waiting, i](InPlaceVerdict verdict) {
        std::lock_guard lock(waiting->mutex);
        waiting->verdicts[i] = std::move(verdict);
        --waiting->left;
        waiting->done.notify_all();
      });
    });
  }
  std::unique_lock lock(waiting->mutex);
  while (waiting->left > 0) {
    if (session_.Stopping()) throw EMailInterrupted(MailProtocol::Imap);
    waiting->done.wait_for(lock, std::chrono::milliseconds(100));
  }
  for (size_t i = 0; i < messages.size(); ++i) messages[i]->verdict = std::move(waiting->verdicts[i]);
}

void InboxJudge::MoveAll(const std::string& target, std::vector<Fetched*>& messages, bool junk) {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  if (messages.empty()) return;
  const std::string action = junk ? "store" : "delete";
  if (session_.account.dryRun) {
    for (const Fetched* m : messages)
      LogVerdict(*m, action + ", would be moved to " + DisplayMailboxName(target) + " (dry run)");
    return;
  }
  // Without MOVE a crash between copying and removing the original leaves two; the
  // target's next UID tells the next start where to look for the copy.
  const uint32_t floor = client.Has("MOVE") ? 0 : client.Status(target).uidNext;
  std::vector<MoveRecord> rows;
  std::vector<uint32_t> uids;
  for (const Fetched* m : messages) {
    MoveRecord row;
    row.account = account;
    row.digest = m->digest;
    DescribeInRecord(row, m->text, *m->verdict);
    row.fromFolder = kInbox;
    row.fromValidity = session_.inbox.uidValidity;
    row.fromUid = m->uid;
    row.toFolder = target;
    row.toUidFloor = floor;
    row.toJunk = junk;
    row.size = m->size;
    rows.push_back(std::move(row));
    uids.push_back(m->uid);
  }
  ledger.BeginMoves(rows);
  std::map<uint32_t, std::string> refused;
  try {
    if (junk) SetJunkKeywords(FormatUidSet(uids), true);
    refused = MoveRows(target, rows);
  } catch (const EMailReplyError&) {
    // An outage: what was refused did not happen, and is judged again by the next session.
    if (client.Has("MOVE")) {
      for (const MoveRecord& row : rows) {
        if (row.state == MoveState::Moving) ledger.Forget(row.id);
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
std::map<uint32_t, std::string> InboxJudge::MoveRows(const std::string& target, std::vector<MoveRecord>& rows) {
  ImapClient& client = session_.Client();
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
      Refused(rows.front(), refusal);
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
      Refused(row, refusal);
      refused[row.fromUid] = refusal.what();
    }
  }
  return refused;
}

void InboxJudge::FinishMoved(const ImapMoveResult& moved, std::vector<MoveRecord>& rows) {
  ImapLedger& ledger = session_.Ledger();
  for (MoveRecord& row : rows) {
    row.state = MoveState::Moved;
    if (const auto found = moved.copied.targetUids.find(row.fromUid); found != moved.copied.targetUids.end()) {
      row.toValidity = moved.copied.targetValidity;
      row.toUid = found->second;
    }
  }
  ledger.FinishMoves(rows);
  if (moved.originalsLeftDeleted && !toldLeftDeleted_) {
    toldLeftDeleted_ = true;
    session_.Log(
        "the server has neither MOVE nor UIDPLUS: moved messages stay in INBOX marked as deleted until your mail "
        "program expunges them (KORVANT never expunges the whole INBOX, which would also remove what you marked)");
  }
}

// A refused UID MOVE moved nothing, so its row goes. Without MOVE the refusal may have come
// after the copy was made: the row stays unfinished for the next start to settle.
void InboxJudge::Refused(const MoveRecord& row, const EMailReplyError& refusal) {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  if (client.Has("MOVE")) ledger.Forget(row.id);
  session_.SurviveRefusal(refusal);
}

// What the phone's mail program shows: $Junk on what KORVANT files as spam, $NotJunk on what
// the user or a release gave back. Set before the move, so the keywords travel with the message.
void InboxJudge::SetJunkKeywords(const std::string& uids, bool junk) {
  ImapClient& client = session_.Client();
  if (!session_.inbox.keywords) {
    if (!toldNoKeywords_)
      session_.Log("the server keeps no keywords in INBOX (no \\* in PERMANENTFLAGS); $Junk and $NotJunk are not set");
    toldNoKeywords_ = true;
    return;
  }
  try {
    client.AddFlags(uids, junk ? "($Junk)" : "($NotJunk)");
    client.RemoveFlags(uids, junk ? "($NotJunk)" : "($Junk)");
  } catch (const EMailReplyError& refusal) {
    session_.SurviveRefusal(refusal);  // a server that refuses the keyword still takes the move
  }
}

void InboxJudge::MarkNotJunk(uint32_t uid) {
  if (!session_.account.dryRun) SetJunkKeywords(std::to_string(uid), false);
}

void InboxJudge::LogVerdict(const Fetched& message, const std::string& what) {
  std::string line = "INBOX UID " + std::to_string(message.uid);
  if (message.verdict && message.verdict->judged) {
    line += ": level " + std::to_string(static_cast<int>(message.verdict->level)) + ", index " +
            (message.verdict->spamIndex.empty() ? "?" : message.verdict->spamIndex);
  }
  if (message.truncated)
    line += " (judged by its first " + std::to_string(session_.account.messageKeep >> 20) + " MiB)";
  line += ": " + what;
  if (message.verdict)
    line += CountedFindingsText(message.verdict->networkFindings, message.verdict->reputationFindings);
  // A dry run is read to see what would happen to which message: the log must name it.
  if (session_.account.dryRun) {
    line += "; From \"" + LoggableText(FirstHeaderValue(message.text, "From")) + "\", Subject \"" +
            LoggableText(FirstHeaderValue(message.text, "Subject")) + "\", Message-ID \"" +
            LoggableText(message.messageId) + "\"";
  }
  session_.Log(line);
}

}  // namespace korvant
