/*
 * Runs one TOutboxDelivery thread per delivery target that has mail in the outbox, driven from the
 * main thread by Pass, which Kick queues for the next turn of the event loop. Pass reads the
 * outbox only when rescan_ is set, on every kRescanPasses-th pass, or when a waiting target's
 * back-off has run out. It counts pending messages per lower-cased target, matches each target to
 * an account taking deliveries, and launches a thread unless one already runs or the back-off is
 * not due. Finished feeds the thread's outcome into that target's RetryBackoff and sets rescan_
 * again. RequestStopAll then WaitStopped end the threads, and once stopping_ is set no pass
 * launches anything.
 */
#include "app/outbox_deliveries.h"

#include <QDeadlineTimer>
#include <QTimer>

#include "app/thread_wait.h"
#include "imap/outbox_delivery.h"
#include "store/account_text.h"

namespace korvant {

namespace {
// The ceiling handed to each target's RetryBackoff, beside hooks_.firstRetry as its first wait.
constexpr std::chrono::minutes kLongestWait{10};
// Passes (seconds) between readings of the outbox when nothing asked for one: a target added
// back after its account was removed finds its mail within a minute.
constexpr uint32_t kRescanPasses = 60;

// Whole minutes from two minutes up, seconds below: 90000 ms gives "90 seconds", while 150000 ms
// gives "2 minutes" because integer division drops the remaining 30 s.
std::string WaitText(std::chrono::milliseconds wait) {
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return seconds >= 120 ? std::to_string(seconds / 60) + " minutes" : std::to_string(seconds) + " seconds";
}

// Returns the first account that takes deliveries and whose address matches ignoring case. The
// pointer is into `accounts`, so it is valid only as long as that vector is.
const Account* TargetAccount(const std::vector<Account>& accounts, const std::string& target) {
  for (const Account& account : accounts) {
    if (account.TakesDeliveries() && EqualsCaseless(account.Address(), target)) return &account;
  }
  return nullptr;
}
}  // namespace

// outbox_ is built from hooks_ after the move, which works because hooks_ is declared before
// outbox_.
OutboxDeliveries::OutboxDeliveries(Hooks hooks, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), outbox_(hooks_.outboxFolder) {}

// After the program's end waited its time, a thread still busy is not waited for again.
OutboxDeliveries::~OutboxDeliveries() { StopAll(waitedForStop_ ? 0 : 10000); }

// Running() also counts a thread whose finished signal has not been handled yet; this asks each
// thread whether it is still running.
bool OutboxDeliveries::AnyRunning() const {
  for (const auto& [key, thread] : running_) {
    if (thread->isRunning()) return true;
  }
  return false;
}

// Keys are lower-cased, so "Bob@x" and "bob@x" share one state. The first lookup creates the state
// with a fresh back-off.
OutboxDeliveries::TargetState& OutboxDeliveries::StateOf(const std::string& target) {
  const std::string key = LowerCase(target);
  auto found = targets_.find(key);
  if (found == targets_.end()) found = targets_.emplace(key, TargetState{RetryBackoff(hooks_.firstRetry, kLongestWait)}).first;
  return found->second;
}

// Several Kicks before the event loop turns collapse into one queued Pass. rescan_ is set every
// time, so that pass reads the outbox.
void OutboxDeliveries::Kick() {
  rescan_ = true;
  if (kickQueued_) return;
  kickQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    kickQueued_ = false;
    Pass();
  });
}

// The outbox is read only when something may have changed or a back-off ran out, not at
// every one-second tick while a target is away.
void OutboxDeliveries::Pass() {
  if (stopping_) return;
  // passes_ advances only when rescan_ is unset, because || stops early. When it does advance,
  // every 60th increment forces a reading even with nothing due.
  bool due = rescan_ || ++passes_ % kRescanPasses == 0;
  // A waiting target with no running thread, not marked orphaned and with an expired back-off
  // makes this pass read the outbox. Orphaned targets wait for the periodic rescan instead.
  for (const std::string& key : waiting_) {
    const TargetState& state = StateOf(key);
    if (running_.count(key) == 0 && !state.toldOrphaned && state.backoff.Due()) due = true;
  }
  if (!due) return;
  rescan_ = false;
  // waiting_ is rebuilt from this reading, so a target whose mail is gone drops out.
  waiting_.clear();
  std::map<std::string, size_t> counts;
  std::map<std::string, std::string> names;
  // Entries for "A@x" and "a@x" give counts["a@x"] = 2. names keeps the first spelling seen,
  // because emplace does not overwrite.
  for (const OutboxEntry& entry : outbox_.Pending()) {
    ++counts[LowerCase(entry.target)];
    names.emplace(LowerCase(entry.target), entry.target);
  }
  // Without an accounts hook no target finds an account, and every target with mail is treated as
  // orphaned.
  const std::vector<Account> accounts = hooks_.accounts ? hooks_.accounts() : std::vector<Account>{};
  for (const auto& [key, count] : counts) {
    waiting_.insert(key);
    // A target with a running thread stays in waiting_ but gets no second thread.
    if (running_.count(key) > 0) continue;
    TargetState& state = StateOf(key);
    const Account* account = TargetAccount(accounts, names[key]);
    if (!account) {
      // The orphan message is logged once per orphaned spell: toldOrphaned stays set until a
      // matching account is seen again.
      if (!state.toldOrphaned && hooks_.log) {
        hooks_.log(std::to_string(count) + " message(s) in " + hooks_.outboxFolder + " wait for " + names[key] +
                   ", which is no IMAP account taking deliveries now (deliver or in place); add it again (korvant account add HOST PORT "
                   "USER --imap --imap-mode deliver) and they are appended");
      }
      state.toldOrphaned = true;
      continue;
    }
    state.toldOrphaned = false;
    // During its back-off the target is skipped; the check at the top of Pass notices when the
    // back-off runs out.
    if (!state.backoff.Due()) continue;
    Launch(*account, names[key]);
  }
}

void OutboxDeliveries::Launch(const Account& account, const std::string& target) {
  // The thread does not free itself; Finished releases it with deleteLater.
  auto* thread = new TOutboxDelivery();
  thread->FreeOnTerminate = false;
  thread->Username = account.user;
  thread->Password = account.password;
  thread->Host = account.host;
  // A port that does not parse becomes 0.
  thread->Port = ParseInt32(account.port).value_or(0);
  thread->Security = ConnectionSecurity{account.security, account.allowInvalidCertificate,
                                        hooks_.extraCaFiles ? hooks_.extraCaFiles() : std::vector<std::string>{},
                                        account.auth};
  thread->Debug = hooks_.log;
  thread->TokenFile = hooks_.tokenFile;
  // The notice lambda copies user and host because `account` points into a vector local to Pass.
  if (hooks_.signInNotice) {
    thread->SignInNotice = [notice = hooks_.signInNotice, user = account.user, host = account.host](
                               const std::string& reason) { notice(user, host, reason); };
  }
  thread->OutboxFolderPath = hooks_.outboxFolder;
  thread->TargetName = target;
  thread->TargetLogName = AccountLogName(account);
  thread->JunkFolder = account.junkFolder;
  thread->LedgerPath = hooks_.ledgerPath;
  // prepare runs last, so it can override any field set above.
  if (hooks_.prepare) hooks_.prepare(*thread);
  const std::string key = LowerCase(target);
  // The entry stays in running_ until Finished handles the thread's finished signal on this
  // object's thread.
  running_[key] = thread;
  // target is captured by value; Finished lower-cases it again to find the key.
  connect(thread, &QThread::finished, this, [this, thread, target] { Finished(thread, target); });
  thread->start(QThread::LowestPriority);
}

void OutboxDeliveries::Finished(TOutboxDelivery* thread, const std::string& target) {
  const std::string key = LowerCase(target);
  running_.erase(key);
  TargetState& state = StateOf(key);
  // Three outcomes. If something was delivered, the back-off is reset. If nothing was delivered
  // and there was no failure, it counts as a silent failure. If there was a failure with a reason
  // and a log hook is set, the reason is logged with the wait that Failed returns.
  if (thread->Failure().empty() && thread->Delivered() > 0) {
    state.backoff.Succeeded();
  } else if (thread->Failure().empty()) {
    state.backoff.Failed();  // nothing it could take: no new connection every second
  } else if (hooks_.log) {
    hooks_.log("Delivery to " + thread->TargetLogName + " stopped: " + thread->Failure() + "; next attempt in " +
               WaitText(state.backoff.Failed()));
  }
  // deleteLater rather than delete, because this runs from the thread's own finished signal.
  thread->deleteLater();
  // Setting rescan_ makes the next pass read the outbox for mail that arrived during the run.
  rescan_ = true;  // messages that came during the run
}

// Every thread is asked to stop before any waiting begins, so they wind down in parallel within
// one deadline.
void OutboxDeliveries::StopAll(int waitMs) {
  RequestStopAll();
  WaitStopped(QDeadlineTimer(waitMs));
}

void OutboxDeliveries::RequestStopAll() {
  stopping_ = true;
  for (const auto& [key, thread] : running_) thread->Stop();
}

void OutboxDeliveries::WaitStopped(const QDeadlineTimer& deadline) {
  // Setting this lets the destructor pass a zero wait instead of a second 10-second wait.
  waitedForStop_ = true;
  WaitForThreadsToEnd(running_, deadline);
}

}  // namespace korvant
