#include "app/scheduler.h"

#include <stdexcept>

#include "base/platform.h"
#include "fetch/fetch_journal.h"
#include "fetch/mail_fetcher_pop3.h"

namespace korvant {

FetchScheduler::FetchScheduler(QObject* parent) : QObject(parent) {
  fetchTimer_.setInterval(kFetchIntervalMs);
  fetchForceTimer_.setInterval(kWatchdogIntervalMs);
  connect(&fetchTimer_, &QTimer::timeout, this, [this] { FetchTimerEvent(); });
  connect(&fetchForceTimer_, &QTimer::timeout, this, [this] { FetchForceTimerEvent(); });
}

void FetchScheduler::Start() {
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
  if (!fetchTimer_.isActive() && silence > kWatchdogSilenceMs) fetchTimer_.start();
}

void FetchScheduler::FetchTimerEvent() {
  if (PassAllowed() && !startingFetch_) RunPass();
  RunStatisticsCheck();
}

void FetchScheduler::RunPass() {
  fetchTimer_.stop();
  lastFetchTick_ = Now();
  try {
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
  for (size_t index = 0; index < accounts.size(); ++index) {
    const Account& account = accounts[index];
    try {
      if (account.interval == 0) throw std::domain_error("interval 0");
      if (passCounter_ % account.interval != 0) continue;
      const auto port = ParseInt32(account.port);
      if (!port) throw std::invalid_argument("port is not a number");
      FetchMessages(account.user, account.password, account.host, *port,
                    ConnectionSecurity{account.security, account.allowInvalidCertificate, extraCaFiles, account.auth});
    } catch (...) {
      Log("Invalid account? (ID" + std::to_string(index + 1) + ")");
    }
  }
}

void FetchScheduler::RunStatisticsCheck() {
  if (!hooks_.statisticsCheck) return;
  try {
    hooks_.statisticsCheck();
  } catch (const std::exception& e) {
    Log(std::string("Statistics check failed: ") + e.what());
  }
}

void FetchScheduler::FetchMessages(const std::string& user, const std::string& password, const std::string& host,
                                   int port, const ConnectionSecurity& security) {
  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } starting(startingFetch_);
  const bool needsPassword = security.auth == AccountAuth::Password;
  if (host.empty() || user.empty() || (needsPassword && password.empty()) || port <= 0) return;
  if (fetching_.count(AccountKey(user, host, port)) > 0) {
    Log("Account " + AccountKey(user, host, port) + " is still being fetched; this check is skipped.");
    return;
  }
  if (hooks_.startFetcher) hooks_.startFetcher(user, password, host, port, security);
  else LaunchFetcher(user, password, host, port, security);
}

void FetchScheduler::LaunchFetcher(const std::string& user, const std::string& password, const std::string& host,
                                   int port, const ConnectionSecurity& security) {
  auto* fetcher = new TMailFetcherPOP3();  // frees itself when done; not counted as a worker
  fetcher->Username = user;
  fetcher->Password = password;
  fetcher->Host = host;
  fetcher->Port = port;
  fetcher->Security = security;
  fetcher->Debug = hooks_.log;
  fetcher->Message = hooks_.filterMessage;
  if (!hooks_.journalFolder.empty()) fetcher->JournalFile = hooks_.journalFolder + JournalFileName(user, host, port);
  if (hooks_.prepareFetcher) hooks_.prepareFetcher(*fetcher);
  const std::string key = AccountKey(user, host, port);
  fetching_.insert(key);
  connect(fetcher, &QThread::finished, this, [this, key] { fetching_.erase(key); });
  fetcher->TokenFile = hooks_.tokenFile;
  if (hooks_.signInNotice) {
    fetcher->SignInNotice = [notice = hooks_.signInNotice, user, host](const std::string& reason) {
      notice(user, host, reason);
    };
  }
  fetcher->start(QThread::LowestPriority);
}

}  // namespace korvant
