/*
 * Keeps one in-place filter thread for each IMAP account that is filtered in place or is a
 * delivery target. Each thread is keyed by a string of all the account's settings plus the extra
 * CA files, so any change gives a new key. Reconcile starts threads for new keys and retires those
 * whose key is no longer wanted. A retired thread moves from threads_ to retiring_, under its
 * account name, until its finished signal removes and deletes it. While one is there, no successor
 * for that account starts. Stopping is split into a request and a wait, so the program's end can
 * stop every thread before it waits.
 */
#include "app/imap_watchers.h"

#include <QDeadlineTimer>

#include <set>

#include "app/thread_wait.h"
#include "fetch/fetch_journal.h"
#include "store/account_text.h"

namespace korvant {

namespace {
// Everything a running thread was started with: a change of any of it restarts the thread.
std::string SettingsKey(const Account& a, const std::vector<std::string>& extraCaFiles) {
  std::string key;
  for (const std::string& part :
       {a.host, a.port, a.user, a.password, std::to_string(a.interval), std::string(AccountSecurityText(a.security)),
        std::to_string(a.allowInvalidCertificate), std::string(AccountAuthText(a.auth)), a.junkFolder,
        std::to_string(a.scanExistingDays), std::to_string(a.dryRun), std::string(ImapModeText(a.imapMode)),
        std::to_string(a.learnExistingAsked), std::to_string(a.learnExistingDays)}) {
    // Each field ends with a separator byte, so values that join alike still give different keys:
    // host "ab" with port "c" differs from host "a" with port "bc". The password is part of the
    // key, so changing it restarts the thread.
    key += part + '\x1f';
  }
  // The CA files use a second separator, so a file name cannot pass for an account field.
  for (const std::string& file : extraCaFiles) key += file + '\x1e';
  return key;
}
}  // namespace

ImapWatchers::ImapWatchers(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

// After the program's end waited its time, a thread still busy is not waited for again.
ImapWatchers::~ImapWatchers() { StopAll(waitedForStop_ ? 0 : 10000); }

// Both maps are checked, because a thread already asked to stop may still be running its last
// steps.
bool ImapWatchers::AnyRunning() const {
  for (const auto& [key, thread] : threads_) {
    if (thread->isRunning()) return true;
  }
  for (const auto& [name, thread] : retiring_) {
    if (thread->isRunning()) return true;
  }
  return false;
}

void ImapWatchers::Reconcile(const std::vector<Account>& accounts, const std::vector<std::string>& extraCaFiles) {
  std::set<std::string> wanted;
  for (const Account& account : accounts) {
    const auto port = ParseInt32(account.port);
    // An account lacking a host, a user or a positive parsed port, or lacking a password when not
    // signing in by OAuth2, gets no thread and is skipped silently.
    const bool complete = !account.host.empty() && !account.user.empty() && port && *port > 0 &&
                          (account.auth == AccountAuth::OAuth2 || !account.password.empty());
    if (!(account.FiltersInPlace() || account.IsDeliveryTarget()) || !complete) continue;
    const std::string key = SettingsKey(account, extraCaFiles);
    // Two accounts with identical settings give one thread, because the second insert fails. A key
    // that already has a running thread is left alone.
    if (!wanted.insert(key).second || threads_.count(key) > 0) continue;
    // The key stays in `wanted`, so nothing running is retired for it. The thread starts at a
    // later Reconcile, once the old thread for this account has ended.
    if (retiring_.count(AccountKey(account.user, account.host, *port)) > 0) continue;  // next pass
    Start(key, account, extraCaFiles);
  }
  // Threads whose key is no longer wanted are retired: the account was removed, its filtering
  // turned off, or any of its settings changed. erase returns the next iterator.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (wanted.count(it->first) > 0) {
      ++it;
      continue;
    }
    Retire(it->second);
    it = threads_.erase(it);
  }
}

void ImapWatchers::Start(const std::string& key, const Account& account, const std::vector<std::string>& extraCaFiles) {
  auto* thread = new TImapInPlaceFilter(this);
  thread->Username = account.user;
  thread->Password = account.password;
  thread->Host = account.host;
  // Dereferenced without a check; Reconcile only calls Start for accounts whose port parsed.
  thread->Port = *ParseInt32(account.port);
  thread->Security = ConnectionSecurity{account.security, account.allowInvalidCertificate, extraCaFiles, account.auth};
  thread->AccountName = AccountKey(account.user, account.host, thread->Port);
  thread->LogName = AccountLogName(account);
  thread->LedgerPath = hooks_.ledgerPath;
  thread->JunkFolder = account.junkFolder;
  thread->ScanExistingDays = account.scanExistingDays;
  thread->DryRun = account.dryRun;
  thread->Receiving = account.IsDeliveryTarget();
  thread->IntervalSeconds = account.interval;
  thread->Debug = hooks_.log;
  thread->Filter = hooks_.filter;
  thread->Learn = hooks_.learn;
  thread->NoteSent = hooks_.noteSent;
  thread->LearnExistingAsked = account.learnExistingAsked;
  thread->LearnExistingDays = account.learnExistingDays;
  thread->LearnSorted = hooks_.learnSorted;
  thread->LessonsOver = hooks_.lessonsOver;
  thread->TurnLearningOn = hooks_.turnLearningOn;
  thread->CurrentSettings = hooks_.settings;
  thread->TokenFile = hooks_.tokenFile;
  if (hooks_.signInNotice) {
    // Each thread's notice carries its own account's user and host, captured by value.
    thread->SignInNotice = [notice = hooks_.signInNotice, user = account.user, host = account.host](
                               const std::string& reason) { notice(user, host, reason); };
  }
  if (hooks_.logInReport) {
    // The report hook is given the account as "user@host:port", the same name retiring_ uses.
    thread->LogInReport = [report = hooks_.logInReport, name = thread->AccountName](LogInResult result,
                                                                                      const std::string& detail) {
      report(name, result, detail);
    };
  }
  // Runs after every field is set, so a test can override any of them.
  if (hooks_.prepare) hooks_.prepare(*thread);
  threads_[key] = thread;
  thread->start(QThread::LowestPriority);
}

void ImapWatchers::Retire(TImapInPlaceFilter* thread) {
  const std::string name = thread->AccountName;
  retiring_.emplace(name, thread);
  // The finished handler removes exactly this thread from retiring_, since several retired threads
  // may share one account name. It then deletes the thread through the event loop. It is connected
  // before Stop, so a thread that ends at once is still caught.
  connect(thread, &QThread::finished, this, [this, thread, name] {
    for (auto [it, end] = retiring_.equal_range(name); it != end; ++it) {
      if (it->second != thread) continue;
      retiring_.erase(it);
      break;
    }
    thread->deleteLater();
  });
  // Stop only asks; the thread ends on its own, and the handler above clears it.
  thread->Stop();
}

void ImapWatchers::StopAll(int waitMs) {
  RequestStopAll();
  WaitStopped(QDeadlineTimer(waitMs));
}

void ImapWatchers::RequestStopAll() {
  for (const auto& [key, thread] : threads_) Retire(thread);
  threads_.clear();
}

void ImapWatchers::WaitStopped(const QDeadlineTimer& deadline) {
  // Marks the wait as done, so the destructor's StopAll does not wait a second time.
  waitedForStop_ = true;
  WaitForThreadsToEnd(retiring_, deadline);
}

}  // namespace korvant
