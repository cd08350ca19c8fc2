// Reads an IMAP account's Sent folder for known correspondents: who the user writes to.
// Only the header fields that say it are asked for (To, Cc, Bcc, Message-ID, Date, with
// BODY.PEEK, so nothing is marked read), never a body. The folder is the one the server
// marks \Sent (SPECIAL-USE), else the first with one of the usual names (imap_folders.h).
//
// At the first look (and after the server renumbered the folder) the newest messages are
// read, newest first, up to Limits.firstReadMessages; older ones are left. Then, like
// INBOX, a mark in the ledger (the folder's UIDVALIDITY and highest UID read) tells what is
// new, and only that is read. Messages go to the learner in batches, so a folder of any size
// costs the memory of one batch. A first read cut short starts again from the newest at the
// next session: the learner counts a message it knows by its Message-ID once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imap/imap_client.h"

namespace korvant {

class ImapLedger;

// Fetches the header fields that name recipients and the message (To, Cc, Bcc, Message-ID,
// Date; BODY.PEEK) of `set` ("lo:hi" or a UID set, by UID when `byUid`) in one command, and
// hands on each block with its UID. A block the client cut short ends at its last whole address.
void FetchSentHeaderBlocks(ImapClient& client, const std::string& set, bool byUid,
                           const std::function<void(uint32_t uid, std::string block)>& each);

struct SentFolderLimits {
  uint32_t firstReadMessages = 10000;
  size_t batchMessages = 500;
};

class SentFolderReader {
 public:
  // Takes one batch of header blocks; runs on the account's thread.
  using Record = std::function<void(const std::vector<std::string>& headerBlocks)>;
  using Log = std::function<void(const std::string& line)>;

  SentFolderLimits Limits;

  // A new connection: the folder is looked for again.
  void NewSession() {
    looked_ = false;
    folder_.clear();
  }
  // Reads what is new in the Sent folder. True when it selected the folder, so the caller
  // selects its own again.
  bool ReadNew(ImapClient& client, ImapLedger& ledger, const std::string& account, const std::atomic<bool>& stop,
               const Record& record, const Log& log);

 private:
  void Find(ImapClient& client, const Log& log);
  // Fetches the header blocks of `set` ("lo:hi", by UID when `byUid`) in one command, handing
  // them on in batches; returns the highest UID seen above `after`.
  uint32_t Fetch(ImapClient& client, const std::string& set, bool byUid, uint32_t after, const Record& record,
                 uint64_t& read);

  bool looked_ = false;
  std::string folder_;  // as the server names it; empty: none
  bool toldNone_ = false;
};

}  // namespace korvant
