/*
 * Decides when each mail account is polled and starts its fetch threads. A watchdog timer starts
 * the pass timer after a long silence. Each pass advances passCounter_, polls every account whose
 * interval divides it and then runs the drop-folder scan, and every tick also runs the statistics
 * check. Accounts filtered in place are handed to a hook, and delivery targets are skipped.
 * FetchMessages refuses a second fetch for an account still listed in fetching_. LaunchFetcher
 * builds an IMAP or POP3 thread, counts the messages its filter took, and when the thread finishes
 * logs how long it took and when the next check comes.
 */
#include "app/scheduler.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "base/platform.h"
#include "fetch/fetch_journal.h"
#include "fetch/mail_fetcher_pop3.h"
#include "imap/imap_fetcher.h"

namespace korvant {

// Both timers repeat; fetchTimer_ runs only once the watchdog has started it.
FetchScheduler::FetchScheduler(QObject* parent) : QObject(parent) {
  fetchTimer_.setInterval(kFetchIntervalMs);
  fetchForceTimer_.setInterval(kWatchdogIntervalMs);
  connect(&fetchTimer_, &QTimer::timeout, this, [this] { FetchTimerEvent(); });
  connect(&fetchForceTimer_, &QTimer::timeout, this, [this] { FetchForceTimerEvent(); });
}

// Start leaves the pass timer stopped, so the first pass waits for the watchdog; this is why the
// logged first check adds kWatchdogIntervalMs.
void FetchScheduler::Start() {
  LogFirstChecks();
  fetchTimer_.stop();
  fetchForceTimer_.start();
}

void FetchScheduler::Stop() {
  fetchTimer_.stop();
  fetchForceTimer_.stop();
}

uint32_t FetchScheduler::Now() const { return hooks_.tickCount ? hooks_.tickCount() : TickCount(); }

void FetchScheduler::Log(const std::string& text) const {
  if (hooks_.log) hooks_.log(text);
}

bool FetchScheduler::PassAllowed() const { return !hooks_.passAllowed || hooks_.passAllowed(); }

void FetchScheduler::FetchForceTimerEvent() {
  // Unsigned difference: correct across the wrap of the 32-bit tick (every 49.7 days).
  const uint32_t silence = Now() - lastFetchTick_;
  // The watchdog never runs a pass itself. It starts the pass timer only when that timer is
  // stopped and no pass has begun for longer than kWatchdogSilenceMs.
  if (!fetchTimer_.isActive() && silence > kWatchdogSilenceMs) fetchTimer_.start();
}

void FetchScheduler::FetchTimerEvent() {
  // startingFetch_ is set only inside FetchMessages. A tick that arrives while it is set skips the
  // pass but still runs the statistics check.
  if (PassAllowed() && !startingFetch_) RunPass();
  RunStatisticsCheck();
}

void FetchScheduler::RunPass() {
  // The timer stops for the pass and restarts after it, so a slow pass delays the next tick
  // instead of letting ticks pile up.
  fetchTimer_.stop();
  lastFetchTick_ = Now();
  try {
    // Incrementing through uint32_t makes 0x7fffffff wrap to INT32_MIN instead of overflowing a
    // signed int.
    passCounter_ = static_cast<int32_t>(static_cast<uint32_t>(passCounter_) + 1u);
    PollDueAccounts();
    if (hooks_.dropFolderScan) hooks_.dropFolderScan(passCounter_);
  } catch (...) {
    // Any other failure ends the pass without a word; the next tick tries again.
  }
  fetchTimer_.start();
}

void FetchScheduler::PollDueAccounts() {
  const std::vector<Account> accounts = hooks_.accounts ? hooks_.accounts() : std::vector<Account>{};
  const std::vector<std::string> extraCaFiles =
      ExtraCaFileList(hooks_.extraCaFiles ? hooks_.extraCaFiles() : std::string());
  // Accounts filtered in place keep a connection of their own; the pass only sees that each has one.
  if (hooks_.inPlaceAccounts) hooks_.inPlaceAccounts(accounts, extraCaFiles);
  for (size_t index = 0; index < accounts.size(); ++index) {
    const Account& account = accounts[index];
    // A delivery target only receives: polling it would fetch the mail it was given.
    if (account.FiltersInPlace() || account.IsDeliveryTarget()) continue;
    try {
      // An interval of 0 would divide by zero on the next line; throwing sends it to the same log
      // line as a bad port.
      if (account.interval == 0) throw std::domain_error("interval 0");
      // Interval 5 polls the account at passes 5, 10, 15 and so on.
      if (passCounter_ % account.interval != 0) continue;
      const auto port = ParseInt32(account.port);
      if (!port) throw std::invalid_argument("port is not a number");
      FetchMessages(account.user, account.password, account.host, *port,
                    ConnectionSecurity{account.security, AcceptsInvalidCertificate(account), extraCaFiles, account.auth},
                    account.kind, account.deliverTo);
    } catch (...) {
      // ID is the account's 1-based position in the list.
      Log("Invalid account? (ID" + std::to_string(index + 1) + ")");
    }
  }
}

void FetchScheduler::RunStatisticsCheck() {
  if (!hooks_.statisticsCheck) return;
  try {
    hooks_.statisticsCheck();
  } catch (const std::exception& e) {
    // Only std::exception is caught here.
    Log(std::string("Statistics check failed: ") + e.what());
  }
}

void FetchScheduler::FetchMessages(const std::string& user, const std::string& password, const std::string& host,
                                   int port, const ConnectionSecurity& security, AccountKind kind,
                                   const std::string& deliverTo) {
  // Guard clears startingFetch_ on every return and on an exception.
  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } starting(startingFetch_);
  const bool needsPassword = security.auth == AccountAuth::Password;
  // Incomplete accounts return without a word; any AccountAuth other than Password needs no
  // password.
  if (host.empty() || user.empty() || (needsPassword && password.empty()) || port <= 0) return;
  // AccountKey of user, host and port identifies a fetch, and the key stays in fetching_ until the
  // thread's finished signal is handled.
  if (fetching_.count(AccountKey(user, host, port)) > 0) {
    Log("Account " + AccountKey(user, host, port) + " is still being fetched; this check is skipped.");
    return;
  }
  // startFetcher replaces the launch entirely: it gets no kind or deliverTo, and nothing is added
  // to fetching_.
  if (hooks_.startFetcher) hooks_.startFetcher(user, password, host, port, security);
  else LaunchFetcher(user, password, host, port, security, kind, deliverTo);
}

void FetchScheduler::LaunchFetcher(const std::string& user, const std::string& password, const std::string& host,
                                   int port, const ConnectionSecurity& security, AccountKind kind,
                                   const std::string& deliverTo) {
  // Each frees itself when done; not counted as a worker.
  TImapFetcher* imap = kind == AccountKind::Imap ? new TImapFetcher() : nullptr;
  TMailFetcherPOP3* pop3 = imap ? nullptr : new TMailFetcherPOP3();
  TMailThread* thread = imap ? static_cast<TMailThread*>(imap) : pop3;
  thread->Username = user;
  thread->Password = password;
  thread->Host = host;
  thread->Port = port;
  thread->Security = security;
  thread->Debug = hooks_.log;
  const std::string key = AccountKey(user, host, port);
  // handed is shared by the filter lambda, which runs on the fetch thread, and the finished
  // handler, which runs here; the atomic lets both touch it.
  auto handed = std::make_shared<std::atomic<int>>(0);
  // filterAccountMessage also receives the account key and deliverTo. Otherwise filterMessage is
  // used, and if it is missing, no message counts as taken.
  if (hooks_.filterAccountMessage) {
    thread->Message = [filter = hooks_.filterAccountMessage, key, deliverTo, handed](std::string text) {
      const bool taken = filter(std::move(text), key, deliverTo);
      if (taken) ++*handed;
      return taken;
    };
  } else {
    thread->Message = [filter = hooks_.filterMessage, handed](std::string text) {
      const bool taken = filter && filter(std::move(text));
      if (taken) ++*handed;
      return taken;
    };
  }
  thread->TokenFile = hooks_.tokenFile;
  if (hooks_.signInNotice) {
    thread->SignInNotice = [notice = hooks_.signInNotice, user, host](const std::string& reason) {
      notice(user, host, reason);
    };
  }
  if (hooks_.logInReport) {
    thread->LogInReport = [report = hooks_.logInReport, key](LogInResult result, const std::string& detail) {
      report(key, result, detail);
    };
  }
  // The folder is joined by plain concatenation, so it is expected to end in a separator.
  const std::string journal = hooks_.journalFolder.empty() ? "" : hooks_.journalFolder + JournalFileName(user, host, port);
  if (imap) imap->JournalFile = journal;
  if (pop3) {
    pop3->JournalFile = journal;
    // prepareFetcher applies to POP3 threads only.
    if (hooks_.prepareFetcher) hooks_.prepareFetcher(*pop3);
  }
  fetching_.insert(key);
  const auto started = std::chrono::steady_clock::now();
  // The handler runs on this object's thread; erasing the key lets the account's next due check
  // start.
  connect(thread, &QThread::finished, this, [this, key, handed, started] {
    fetching_.erase(key);
    LogCheckDone(key, *handed, std::chrono::steady_clock::now() - started);
  });
  thread->start(QThread::LowestPriority);
}

namespace {

// "5 min 15 s", "2 h 5 min", "40 s": enough to know when to look again.
std::string Duration(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) {
    const int64_t rest = seconds % 60;
    return std::to_string(seconds / 60) + " min" + (rest != 0 ? " " + std::to_string(rest) + " s" : "");
  }
  const int64_t minutes = (seconds % 3600) / 60;
  // Seconds are dropped once hours show: 7515 s gives "2 h 5 min".
  return std::to_string(seconds / 3600) + " h" + (minutes != 0 ? " " + std::to_string(minutes) + " min" : "");
}

// The wall-clock time that many seconds from now, "14:05:30".
std::string ClockIn(int64_t seconds) {
  // localtime_r is the thread-safe form, and the buffer easily holds the eight characters.
  const std::time_t then = std::time(nullptr) + static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&then, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

// A pass runs about every second once the watchdog has started the fetch timer; an account is
// polled at the passes its interval divides.
int64_t FetchScheduler::SecondsToNextCheck(int32_t interval) const {
  if (interval <= 0) return -1;
  // Interval 5 at passCounter_ 12 gives 5 - 2 = 3 passes, that is 3 × kFetchIntervalMs. At an
  // exact multiple the result is a full interval, because that pass just ran.
  const int64_t passes = interval - (static_cast<int64_t>(static_cast<uint32_t>(passCounter_)) % interval);
  // While the pass timer is stopped, the next pass first waits for the watchdog's interval.
  const int64_t untilTimer = fetchTimer_.isActive() ? 0 : kWatchdogIntervalMs / 1000;
  return untilTimer + passes * kFetchIntervalMs / 1000;
}

void FetchScheduler::LogFirstChecks() const {
  if (!hooks_.accounts) return;
  for (const Account& account : hooks_.accounts()) {
    const auto port = ParseInt32(account.port);
    if (account.host.empty() || account.user.empty() || !port || account.interval <= 0) continue;
    // This is the same sum as SecondsToNextCheck from pass 0 with the timer stopped: the
    // watchdog's wait plus `interval` passes.
    const int64_t wait = kWatchdogIntervalMs / 1000 + int64_t{account.interval} * kFetchIntervalMs / 1000;
    Log("Account " + AccountKey(account.user, account.host, *port) + ": first check in " + Duration(wait) + " (at " +
        ClockIn(wait) + "), then every " + Duration(int64_t{account.interval} * kFetchIntervalMs / 1000));
  }
}

void FetchScheduler::LogCheckDone(const std::string& key, int messages, std::chrono::steady_clock::duration took) const {
  char seconds[32];
  // One decimal place, so 2.34 s shows as "2.3".
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(took).count());
  std::string line = "Checked account " + key + ": " + std::to_string(messages) +
                     (messages == 1 ? " message" : " messages") + " in " + seconds + " s";
  const std::vector<Account> accounts = hooks_.accounts ? hooks_.accounts() : std::vector<Account>{};
  for (const Account& account : accounts) {
    const auto port = ParseInt32(account.port);
    // The first account with the same key supplies the next-check time; if none matches, the line
    // goes out without it.
    if (!port || AccountKey(account.user, account.host, *port) != key) continue;
    const int64_t wait = SecondsToNextCheck(account.interval);
    // A non-positive interval gives -1 and adds no next-check text.
    if (wait > 0) line += "; next check in " + Duration(wait) + " (at " + ClockIn(wait) + ")";
    break;
  }
  Log(line);
}

}  // namespace korvant
