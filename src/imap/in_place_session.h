// What the rooms of one in-place watch share: the connection of the session that runs, the
// ledger, the one list of folders mail is moved to, the settings as last read, where INBOX
// stands, and the log. The watch (in_place_filter.h) makes one context and hands it to each
// room; a room knows the context and the rooms it calls, never the watch:
//   InboxJudge         in_place_inbox.h       new INBOX mail: judged, moved, keywords set
//   ArrivalClassifier  in_place_arrivals.h    new mail, or a message the user took back
//   JunkLearner        in_place_junk.h        the user's moves into Junk, moves a crash left
//   SortedMailLearner  sorted_mail_learner.h  mail the user sorted, held moves, Sent
//   LedgerPruner       ledger_pruner.h        rows of moves whose messages have left
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imap/imap_client.h"
#include "imap/imap_folders.h"
#include "imap/imap_ledger.h"
#include "store/settings.h"

namespace korvant {

// What the settings say now, read at every batch.
struct InPlaceSettings {
  std::array<FilterAction, kLevelCount> actions{};
  bool learning = false;  // "Enable bayesian filtering" is ticked
};

// What the watch was started with; fixed while it runs.
struct InPlaceAccount {
  std::string name{};        // "user@host:port": names the account in the ledger
  std::string host{};        // as entered: named in the receipt line the filter and the learner read
  std::string junkFolder{};  // UTF-8; empty: the server's
  int scanExistingDays = 0;
  bool dryRun = false;
  // A delivery target: KORVANT appends to it and judges nothing there.
  bool receiving = false;
  size_t messageKeep = ImapClient::kDefaultMessageKeep;
  // Learning the mail the user already sorted: asked at this time (0: not asked), within the
  // last days (0: any age).
  int64_t learnExistingAsked = 0;
  int learnExistingDays = 0;
};

// The folders mail is moved to, as the server names them; empty: none. Found at the start of
// each session and again when the Junk folder turns out gone; every room reads this one copy.
struct Folders {
  std::string junk, trash;
};

class InPlaceSession {
 public:
  static constexpr const char* kInbox = "INBOX";
  static constexpr size_t kBatchMessages = 50;
  static constexpr size_t kBatchBytes = size_t{32} << 20;

  using LogLine = std::function<void(const std::string& text)>;
  // Runs `call` on the owner's thread and waits for it; its exception is raised here.
  using OnOwnerThread = std::function<void(const std::function<void()>& call)>;

  InPlaceSession(InPlaceAccount account, const std::atomic<bool>& stop, LogLine log, OnOwnerThread onOwnerThread,
                 std::function<InPlaceSettings()> currentSettings);

  // For the life of one session: its connection, and the ledger (opened at the first).
  class Attached {
   public:
    Attached(InPlaceSession& session, ImapClient& client, const std::string& ledgerPath);
    ~Attached();
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

   private:
    InPlaceSession& session_;
  };

  const InPlaceAccount account;
  Folders folders;
  InPlaceSettings settings;
  ImapMailbox inbox;  // as INBOX was selected last
  bool inboxSelected = false;
  // INBOX was selected again: what came meanwhile went unannounced.
  bool inboxReselected = false;
  // The session handled a message or a batch of lessons: the reconnect wait starts again small.
  bool worked = false;

  ImapClient& Client() const { return *client_; }
  ImapLedger& Ledger() const { return *ledger_; }
  bool Stopping() const { return stop_; }
  const std::atomic<bool>& StopFlag() const { return stop_; }
  void Log(const std::string& text) const { log_(text); }
  void RunOnOwnerThread(const std::function<void()>& call) const { onOwnerThread_(call); }
  void ReadSettings();

  // Looks for the Junk and Trash folders again (and makes one a level needs).
  void FindFolders();
  // A NO to one command: the session goes on when the server still answers, and ends
  // with the refusal when it refuses a harmless command too (an outage).
  void SurviveRefusal(const EMailReplyError& refusal);
  // Selects another folder read-only; nothing (after one log line) when the server refuses it
  // but otherwise works: the folder is gone, and so are the moves KORVANT made into it.
  std::optional<ImapMailbox> SelectElsewhere(const std::string& folder);
  // Back to INBOX after looking elsewhere; a renumbered INBOX ends the session.
  void ReselectInbox();

 private:
  std::string EnsureFolder(const std::vector<ImapFolder>& folders, FolderRole role, const std::string& prefix,
                           bool needed);

  const std::atomic<bool>& stop_;
  LogLine log_;
  OnOwnerThread onOwnerThread_;
  std::function<InPlaceSettings()> currentSettings_;
  ImapClient* client_ = nullptr;
  std::unique_ptr<ImapLedger> ledger_;
};

}  // namespace korvant
