// The delivery threads of the IMAP delivery targets (main thread). At each pass, and as soon
// as a message entered the outbox, every target with waiting mail gets a TOutboxDelivery,
// unless one runs already or the target's back-off after a failure (30 s, doubled up to ten
// minutes) has not passed. Each failure is one log line: why the mail waits, what to do and
// when the next attempt comes.
#pragma once

#include <QDeadlineTimer>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/retry_backoff.h"
#include "store/outbox.h"
#include "store/settings.h"

namespace korvant {

class TOutboxDelivery;

class OutboxDeliveries : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void(const std::string&)> log;
    std::function<std::vector<Account>()> accounts;
    std::function<std::vector<std::string>()> extraCaFiles;
    std::string outboxFolder;  // ".../OUTBOX/"
    std::string ledgerPath;    // empty: appends to Junk are not recorded
    std::string tokenFile;
    std::function<void(const std::string& user, const std::string& host, const std::string& reason)> signInNotice;
    std::chrono::milliseconds firstRetry = std::chrono::seconds(30);
    // Adjusts each thread before it starts (tests: shorter time-outs).
    std::function<void(TOutboxDelivery&)> prepare;
  };

  explicit OutboxDeliveries(Hooks hooks, QObject* parent = nullptr);
  ~OutboxDeliveries() override;

  // Starts the deliveries that are due.
  void Pass();
  // A message entered the outbox: deliver it at the next turn of the event loop.
  void Kick();
  // Ends the running threads (exit), waiting at most this long for them.
  void StopAll(int waitMs = 10000);
  // The two halves of StopAll: no new thread starts after the first.
  void RequestStopAll();
  void WaitStopped(const QDeadlineTimer& deadline);
  size_t Running() const { return running_.size(); }
  bool AnyRunning() const;

 private:
  struct TargetState {
    RetryBackoff backoff;
    bool toldOrphaned = false;
  };
  TargetState& StateOf(const std::string& target);
  void Launch(const Account& account, const std::string& target);
  void Finished(TOutboxDelivery* thread, const std::string& target);

  Hooks hooks_;
  Outbox outbox_;
  bool rescan_ = true;  // the outbox may hold what no thread took yet
  bool kickQueued_ = false;
  bool stopping_ = false;  // the program ends: nothing new starts
  bool waitedForStop_ = false;
  uint32_t passes_ = 0;
  std::set<std::string> waiting_;  // targets with mail in the outbox at the last reading
  std::map<std::string, TargetState> targets_;  // by lower-case target name
  std::map<std::string, TOutboxDelivery*> running_;
};

}  // namespace korvant
