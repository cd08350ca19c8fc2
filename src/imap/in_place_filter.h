// TImapInPlaceFilter: the thread that keeps one IMAP account's INBOX filtered where it lies.
// It watches INBOX (IDLE, re-issued within the interval and before 29 minutes; a server
// without IDLE is polled at the interval), hands every new message to the same filter as
// POP3 mail, and carries out the level's action on the server: deliver leaves it, store
// moves it to Junk (with $Junk), delete moves it to Trash. Nothing is expunged for good and
// no message is changed. It learns from the user's own moves: a message it saw in INBOX that
// then appears in Junk was put there by the user and is learned as spam; one the user takes
// out of Junk is learned as ham and never moved again, whoever had put it into Junk. Mail that
// reaches Junk without passing through INBOX (the provider's or a mail filter's own filing)
// is nobody's word and is not learned.
// A delivery target is watched the same way for the user's moves only.
// A dropped connection is retried with a wait that grows while sessions fail and starts
// again small after one that worked; Stop() ends the thread soon.
//
// The thread runs the session loop (log-in, waiting for news, reconnecting, the server's
// alerts); the work is done by the rooms over one context (in_place_session.h lists them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "imap/imap_account_thread.h"
#include "imap/imap_client.h"
#include "imap/in_place_inbox.h"
#include "imap/in_place_session.h"
#include "imap/in_place_verdict.h"
#include "imap/sent_folder_reader.h"
#include "imap/sorted_mail_learner.h"

namespace korvant {

class TImapInPlaceFilter : public TImapAccountThread {
  Q_OBJECT

 public:
  using VerdictCallback = InboxJudge::VerdictCallback;
  using FilterCallback = InboxJudge::FilterCallback;
  using LearnCallback = SortedMailLearner::LearnCallback;
  using LearnSortedCallback = SortedMailLearner::LearnSortedCallback;

  static constexpr int kIdleRenewSeconds = 25 * 60;

  explicit TImapInPlaceFilter(QObject* parent = nullptr);
  ~TImapInPlaceFilter() override;

  // "user@host:port": names the account in the ledger and the log.
  std::string AccountName;
  // How the log names the account ("alice@host:993 (IMAP in place)"); empty: "IMAP " + AccountName.
  std::string LogName;
  std::string LedgerPath;
  std::string JunkFolder;  // UTF-8; empty: the server's
  int ScanExistingDays = 0;
  bool DryRun = false;
  // A delivery target: KORVANT appends to it and judges nothing there, so new INBOX mail is
  // left alone; the watch only learns from the user's moves into and out of Junk.
  bool Receiving = false;
  int IntervalSeconds = 60;
  int IdleRenewSeconds = kIdleRenewSeconds;
  int FirstRetrySeconds = 5;
  size_t MessageKeep = ImapClient::kDefaultMessageKeep;
  FilterCallback Filter;
  std::function<InPlaceSettings()> CurrentSettings;
  LearnCallback Learn;
  // While learning is on, the Sent folder's new header blocks go here (known correspondents).
  SentFolderReader::Record NoteSent;
  SentFolderReader SentReader;
  // Learning the mail the user already sorted: asked at this time (0: not asked), within the
  // last days (0: any age). Done at the start of a session, once per request.
  int64_t LearnExistingAsked = 0;
  int LearnExistingDays = 0;
  LearnSortedCallback LearnSorted;
  // Runs on this thread after a run of many lessons (the learner refits once).
  std::function<void()> LessonsOver;
  // Runs on the owner's thread: ticks "Enable bayesian filtering"; true when it was off.
  std::function<bool()> TurnLearningOn;

  // Ends the thread soon: every wait for the server is cut short.
  void Stop() { stop_ = true; }
  bool Stopping() const { return stop_; }

 protected:
  void run() override;

 private:
  struct Rooms;

  void Watch(Rooms& rooms);
  void Session(Rooms& rooms);
  void LogIn(ImapClient& client);
  void SleepSeconds(int seconds);
  bool SessionWorked(const InPlaceSession& session) const;
  void WaitForChange(InPlaceSession& session);
  void LogAlerts(ImapClient& client);
  void Log(const std::string& text);

  std::atomic<bool> stop_{false};
  bool toldWatching_ = false;
  std::optional<std::chrono::steady_clock::time_point> watchingSince_;
  std::set<std::string> toldAlerts_;  // each distinct [ALERT] is logged once
};

}  // namespace korvant
