// New INBOX mail of an in-place account: found by UID above the mark, judged by the filter
// in batches, moved by its level's action; the mark moves on with each finished batch.
#include <algorithm>
#include <condition_variable>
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
    return;
  }
  ledger_->SetMark(AccountName, kInbox, {inbox_.uidValidity, HighestUid(client, inbox_)});
}

// Existing mail is left alone unless the account asks to scan the last days of it.
void TImapInPlaceFilter::FirstStart(ImapClient& client) {
  const uint32_t highest = HighestUid(client, inbox_);
  if (ScanExistingDays <= 0 || Receiving) {
    ledger_->SetMark(AccountName, kInbox, {inbox_.uidValidity, highest});
    Log("first start: the " + std::to_string(inbox_.exists) + " messages in INBOX are left alone" +
        (Receiving ? "" : "; filtering starts with the next new one"));
    return;
  }
  const int64_t since = static_cast<int64_t>(std::time(nullptr)) - int64_t{ScanExistingDays} * 86400;
  std::vector<NewMessage> recent;
  if (inbox_.exists > 0) {
    client.ListMessages("1:" + std::to_string(std::max<uint32_t>(highest, 1)), [&](const ImapMessageInfo& info) {
      const std::optional<int64_t> arrived = ParseInternalDate(info.internalDate);
      if (!info.HasFlag("\\Deleted") && (!arrived || *arrived >= since)) recent.push_back({info.uid, info.size});
    });
    std::sort(recent.begin(), recent.end(), [](const NewMessage& a, const NewMessage& b) { return a.uid < b.uid; });
  }
  Log("first start: filtering the " + std::to_string(recent.size()) + " messages of the last " +
      std::to_string(ScanExistingDays) + " days in INBOX");
  ledger_->SetMark(AccountName, kInbox, {inbox_.uidValidity, 0});
  settings_ = CurrentSettings ? CurrentSettings() : InPlaceSettings{};
  ProcessUids(client, folders_, recent);
  if (stop_) throw EMailInterrupted(MailProtocol::Imap);
  ledger_->SetMark(AccountName, kInbox, {inbox_.uidValidity, highest});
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
    std::vector<Fetched> batch;
    client.FetchMessages(FormatUidSet(part), [&](ImapMessage&& message) {
      if (message.info.HasFlag("\\Deleted")) return;
      Fetched fetched;
      fetched.uid = message.info.uid;
      fetched.digest = Md5Hex(message.text);
      fetched.truncated = message.truncated;
      fetched.text = std::move(message.text);
      batch.push_back(std::move(fetched));
    }, kBatchBytes);
    std::sort(batch.begin(), batch.end(), [](const Fetched& a, const Fetched& b) { return a.uid < b.uid; });
    HandleBatch(client, folders, batch);
    if (stop_) return;
    ledger_->SetMark(AccountName, kInbox, {inbox_.uidValidity, part.back()});
    start += part.size();
  }
}

void TImapInPlaceFilter::HandleBatch(ImapClient& client, const Folders& folders, std::vector<Fetched>& batch) {
  std::vector<Fetched*> judged;
  for (Fetched& message : batch) {
    if (Classify(client, message) == Arrival::New) judged.push_back(&message);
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
// for one the user had put into Junk and took out again.
TImapInPlaceFilter::Arrival TImapInPlaceFilter::Classify(ImapClient& client, const Fetched& message) {
  const std::string where = "INBOX UID " + std::to_string(message.uid);
  if (const std::vector<MoveRecord> moved = ledger_->MovedByDigest(AccountName, message.digest); !moved.empty()) {
    const std::optional<MoveRecord> left = FirstThatLeft(client, moved);
    if (!left) {
      Log(where + ": another copy of a message moved to " + DisplayMailboxName(moved.front().toFolder) +
          " before, which is still there; " + (Receiving ? "left alone" : "judged anew"));
      return Arrival::New;
    }
    LearnFromUser(message.text, message.digest, false, kInbox, message.uid,
                  "the user moved it back out of " + DisplayMailboxName(left->toFolder));
    ledger_->SetState(left->id, MoveState::Rescued);
    return Arrival::Rescued;
  }
  const std::optional<MoveRecord> row = ledger_->FindByDigest(AccountName, message.digest);
  if (row && (row->state == MoveState::Rescued || row->state == MoveState::Released)) {
    Log(where + ": given back to INBOX before, left alone");
    return Arrival::LeftAlone;
  }
  const std::optional<int> learned = ledger_->LearnedAs(AccountName, message.digest);
  if (learned == 1) {
    LearnFromUser(message.text, message.digest, false, kInbox, message.uid, "the user moved it back out of Junk");
    return Arrival::Rescued;
  }
  if (learned == 0) {
    Log(where + ": the user took it out of Junk before, left alone");
    return Arrival::LeftAlone;
  }
  return Arrival::New;
}

// Of the copies KORVANT moved with these bytes, the first that has left its folder: a message
// with the same bytes in INBOX is then that one, rescued; while every copy is still where it
// went, it is another copy (sent twice). A copy whose new UID is not known counts as left.
std::optional<MoveRecord> TImapInPlaceFilter::FirstThatLeft(ImapClient& client, const std::vector<MoveRecord>& rows) {
  std::optional<MoveRecord> left;
  for (const MoveRecord& row : rows) {
    if (row.toUid == 0) return row;
  }
  for (const MoveRecord& row : rows) {
    const ImapMailbox target = client.Select(row.toFolder, /*readOnly=*/true);
    bool there = false;
    if (target.uidValidity == row.toValidity) {
      client.ListMessages(std::to_string(row.toUid), [&](const ImapMessageInfo& info) {
        there = there || (info.uid == row.toUid && !info.HasFlag("\\Deleted"));
      });
    }
    if (!there) {
      left = row;
      break;
    }
  }
  const uint32_t validity = inbox_.uidValidity;
  inbox_ = client.Select(kInbox);
  inboxReselected_ = true;  // what came meanwhile went unannounced
  if (inbox_.uidValidity != validity) throw EMailProtocolError(MailProtocol::Imap, "INBOX was renumbered meanwhile");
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
    rows.push_back(std::move(row));
    uids.push_back(m->uid);
  }
  ledger_->BeginMoves(rows);
  const std::string set = FormatUidSet(uids);
  if (junk && inbox_.keywords) {
    try {
      client.AddFlags(set, "($Junk)");
    } catch (const EMailReplyError&) {
      // a server that refuses the keyword still takes the move
    }
  }
  const ImapMoveResult moved = client.Move(set, target);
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
  for (const Fetched* m : messages) LogVerdict(*m, action + ", moved to " + DisplayMailboxName(target));
}

void TImapInPlaceFilter::LogVerdict(const Fetched& message, const std::string& what) {
  std::string line = "INBOX UID " + std::to_string(message.uid);
  if (message.verdict && message.verdict->judged) {
    line += ": level " + std::to_string(static_cast<int>(message.verdict->level)) + ", index " +
            (message.verdict->spamIndex.empty() ? "?" : message.verdict->spamIndex);
  }
  if (message.truncated) line += " (judged by its first " + std::to_string(MessageKeep >> 20) + " MiB)";
  Log(line + ": " + what);
}

}  // namespace korvant
