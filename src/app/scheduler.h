// When the remote accounts are polled. FetchTimer runs one pass per tick while passes are
// allowed (main window and account editor hidden; headless: always); a pass counts up and
// polls every account whose interval divides the count, then runs the drop-folder scan.
// FetchForceTimer is the watchdog that restarts a FetchTimer left stopped for five minutes.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fetch/mail_connection.h"
#include "store/settings.h"

namespace korvant {

class TMailFetcherPOP3;

class FetchScheduler : public QObject {
  Q_OBJECT

 public:
  static constexpr int kFetchIntervalMs = 1000;
  static constexpr int kWatchdogIntervalMs = 15000;
  static constexpr uint32_t kWatchdogSilenceMs = 300000;

  struct Hooks {
    std::function<bool()> passAllowed;  // empty: always (the daemon has no window)
    std::function<std::vector<Account>()> accounts;
    std::function<void(const std::string&)> log;
    // The target of every fetched message; true when the message is safe with the core.
    std::function<bool(std::string text)> filterMessage;  // takes the text over
    // The same with the account it came from ("user@host:port"), for the log, and the IMAP
    // delivery target its mail goes to (empty: MAIL/); when set, fetch threads use it instead
    // of filterMessage.
    std::function<bool(std::string text, const std::string& account, const std::string& deliverTo)>
        filterAccountMessage;
    std::function<void(int32_t pass)> dropFolderScan;
    std::function<void()> statisticsCheck;  // every tick, also when no pass ran
    std::function<uint32_t()> tickCount;    // empty: TickCount()
    // The ExtraCaFiles option, read at every pass; empty: none.
    std::function<std::string()> extraCaFiles;
    // OAuth accounts: the token file, and the mail that asks the user to sign in again.
    std::string tokenFile;
    std::function<void(const std::string& user, const std::string& host, const std::string& reason)> signInNotice;
    // How each fetch thread's log-in ended, by account ("user@host:port").
    std::function<void(const std::string& account, LogInResult result, const std::string& detail)> logInReport;
    // Starts one fetch thread; empty: a TMailFetcherPOP3 (an IMAP account in fetch mode: a
    // TImapFetcher) wired to log and filterMessage.
    std::function<void(const std::string& user, const std::string& password, const std::string& host, int port,
                       const ConnectionSecurity& security)>
        startFetcher;
    // Adjusts each fetch thread the default launcher makes before it starts (tests).
    std::function<void(TMailFetcherPOP3&)> prepareFetcher;
    // Where each account's journal of fetched unique ids lives; empty: no journal.
    std::string journalFolder;
    // At every pass: the accounts, for the threads of the IMAP accounts filtered in place.
    std::function<void(const std::vector<Account>&, const std::vector<std::string>& extraCaFiles)> inPlaceAccounts;
  };

  explicit FetchScheduler(QObject* parent = nullptr);

  Hooks& GetHooks() { return hooks_; }

  // The state at the end of start-up: the watchdog runs, FetchTimer waits for it.
  void Start();
  void Stop();

  void FetchTimerEvent();
  void FetchForceTimerEvent();
  // Starts one fetch thread for a complete account; an incomplete one is skipped silently,
  // and so is one whose previous fetch thread still runs (with a log line).
  void FetchMessages(const std::string& user, const std::string& password, const std::string& host, int port,
                     const ConnectionSecurity& security = {}, AccountKind kind = AccountKind::Pop3,
                     const std::string& deliverTo = {});

  int32_t PassCounter() const { return passCounter_; }
  uint32_t LastFetchTick() const { return lastFetchTick_; }
  bool StartingFetch() const { return startingFetch_; }
  // Accounts whose fetch thread runs now.
  size_t FetchesRunning() const { return fetching_.size(); }
  QTimer& FetchTimer() { return fetchTimer_; }
  QTimer& FetchForceTimer() { return fetchForceTimer_; }

 private:
  bool PassAllowed() const;
  void RunPass();
  void PollDueAccounts();
  void RunStatisticsCheck();
  void Log(const std::string& text) const;
  uint32_t Now() const;
  void LaunchFetcher(const std::string& user, const std::string& password, const std::string& host, int port,
                     const ConnectionSecurity& security, AccountKind kind, const std::string& deliverTo);
  void LogCheckDone(const std::string& key, int messages, std::chrono::steady_clock::duration took) const;
  void LogFirstChecks() const;
  // Seconds until the pass that next polls an account of this interval, from the pass now.
  int64_t SecondsToNextCheck(int32_t interval) const;

  Hooks hooks_;
  QTimer fetchTimer_;
  QTimer fetchForceTimer_;
  int32_t passCounter_ = 0;  // the fetch timer's tag
  uint32_t lastFetchTick_ = 0;
  bool startingFetch_ = false;
  // One fetch thread per account: two would both download, and both hand over, every message.
  std::set<std::string> fetching_;
};

}  // namespace korvant
