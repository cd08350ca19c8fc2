/*
 * Reads the Sent folder's recipient headers and hands them to the learner in batches. Find picks
 * the folder once per session and logs a missing one only once. ReadNew compares STATUS with the
 * ledger's mark. On a first read it takes the newest messages by sequence range; otherwise it
 * takes the UIDs above the mark, then stores the new mark. Fetch filters and batches what
 * FetchSentHeaderBlocks yields.
 */
#include "imap/sent_folder_reader.h"

#include <algorithm>

#include "base/text.h"
#include "imap/imap_folders.h"
#include "imap/imap_ledger.h"
#include "imap/mailbox_name.h"

namespace korvant {

namespace {

// PEEK leaves the \Seen flag as it was.
constexpr const char* kHeaderFields = "BODY.PEEK[HEADER.FIELDS (TO CC BCC MESSAGE-ID DATE)]";

// A header block the client cut short ends at its last whole address.
std::string WholeBlock(std::string text, bool truncated) {
  if (!truncated) return text;
  // With no comma the whole block is dropped; "To: a@x, b@y" cut short becomes "To: a@x".
  const size_t comma = text.rfind(',');
  text.resize(comma == std::string::npos ? 0 : comma);
  return text;
}

}  // namespace

void SentFolderReader::Find(ImapClient& client, const Log& log) {
  looked_ = true;
  const std::optional<FolderPick> pick = PickFolder(client.ListFolders(), FolderRole::Sent, client.PersonalNamespacePrefix());
  folder_ = pick ? pick->name : std::string();
  if (folder_.empty() && !toldNone_) {
    toldNone_ = true;
    log("no Sent folder found (none marked \\Sent, none of the usual names): your correspondents are not read from it");
  }
}

void FetchSentHeaderBlocks(ImapClient& client, const std::string& set, bool byUid,
                           const std::function<void(uint32_t uid, std::string block)>& each) {
  client.Run(std::string(byUid ? "UID FETCH " : "FETCH ") + set + " (UID " + kHeaderFields + ")",
             [&](ImapResponse& response) {
               if (response.name != "FETCH" || response.data.empty()) return;
               const ImapValue& items = response.data[0];
               uint32_t uid = 0;
               const ImapValue* block = nullptr;
               // The items come as name/value pairs, so the loop steps by two, and a trailing name
               // without a value is skipped.
               for (size_t i = 0; i + 1 < items.items.size(); i += 2) {
                 const ImapValue& name = items.items[i];
                 // A UID above 32 bits is ignored, leaving uid 0, so that response's block is not
                 // handed on.
                 if (name.IsAtom("UID") && items.items[i + 1].number <= UINT32_MAX)
                   uid = static_cast<uint32_t>(items.items[i + 1].number);
                 else if (name.kind == ImapValue::Kind::Atom && StartsWithCaseless(name.text, "BODY["))
                   block = &items.items[i + 1];
               }
               // Flag news about other messages says nothing of recipients.
               if (block != nullptr && uid != 0) each(uid, WholeBlock(block->text, response.truncated));
             });
}

uint32_t SentFolderReader::Fetch(ImapClient& client, const std::string& set, bool byUid, uint32_t after,
                                 const Record& record, uint64_t& read) {
  std::vector<std::string> batch;
  uint32_t highest = after;
  FetchSentHeaderBlocks(client, set, byUid, [&](uint32_t uid, std::string block) {
    // The last message again for "N:*" is nothing new.
    if (uid <= after) return;
    highest = std::max(highest, uid);
    batch.push_back(std::move(block));
    ++read;
    // Flushing at batchMessages bounds memory to one batch; the remainder is flushed after the
    // command.
    if (batch.size() >= Limits.batchMessages) {
      record(batch);
      batch.clear();
    }
  });
  if (!batch.empty()) record(batch);
  return highest;
}

bool SentFolderReader::ReadNew(ImapClient& client, ImapLedger& ledger, const std::string& account,
                               const std::atomic<bool>& stop, const Record& record, const Log& log) {
  if (!looked_) Find(client, log);
  if (folder_.empty() || stop) return false;
  const std::string shown = DisplayMailboxName(folder_);
  ImapMailbox status;
  try {
    status = client.Status(folder_);
  } catch (const EMailReplyError& refusal) {
    log("the Sent folder " + shown + " cannot be read (" + refusal.what() + "); looking for it again next time");
    NewSession();
    return false;
  }
  const std::optional<FolderMark> mark = ledger.Mark(account, folder_);
  const bool first = !mark || mark->uidValidity != status.uidValidity;
  // Nothing new when uidNext is at most lastUid+1 (lastUid 41, uidNext 42): it returns before
  // SELECT, so false tells the caller its own folder is still selected.
  if (!first && status.uidNext > 0 && status.uidNext <= mark->lastUid + 1) return false;
  const ImapMailbox box = client.Select(folder_, /*readOnly=*/true);
  uint64_t read = 0;
  uint32_t highest = first ? 0 : mark->lastUid;
  if (first) {
    // Newest first, a batch per command: sequence numbers hold within the session.
    const uint32_t lowest = box.exists > Limits.firstReadMessages ? box.exists - Limits.firstReadMessages + 1 : 1;
    const auto step = static_cast<uint32_t>(std::max<size_t>(1, Limits.batchMessages));
    // The top > 0 test stops the loop once bottom reaches 1 and top becomes 0.
    for (uint32_t top = box.exists; top >= lowest && top > 0 && !stop;) {
      // top 12000 and step 500 give bottom 11501; with top 2300 only 300 remain, so bottom is
      // lowest (2001).
      const uint32_t bottom = top - lowest + 1 > step ? top - step + 1 : lowest;
      highest = std::max(highest, Fetch(client, std::to_string(bottom) + ":" + std::to_string(top), false, 0, record, read));
      top = bottom - 1;
    }
    // A stopped read leaves the mark unset, so the next session starts again from the newest.
    if (stop) return true;
    // An empty folder still gets a mark below uidNext, so later reads start at its first message.
    if (box.exists == 0 && box.uidNext > 0) highest = box.uidNext - 1;
    log("read the newest " + std::to_string(read) + " of " + std::to_string(box.exists) + " messages in " + shown +
        " for your correspondents");
  } else {
    highest = Fetch(client, std::to_string(mark->lastUid + 1) + ":*", true, mark->lastUid, record, read);
    if (stop) return true;
    if (read > 0) log("read " + std::to_string(read) + " new messages in " + shown + " for your correspondents");
  }
  // The mark takes UIDVALIDITY from the SELECT, the same state the UIDs were read in.
  ledger.SetMark(account, folder_, {box.uidValidity, highest});
  return true;
}

}  // namespace korvant
