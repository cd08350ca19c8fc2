// The statistics schedule of the running program: the due-check at the end of every
// fetch-timer tick and the one TStatsGatherer run it may start. The run is a counted
// worker (it takes one of the seven slots) at the lowest priority; its Debug and Message
// callbacks run on the main thread while it waits.
#pragma once

#include <QObject>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/retry_backoff.h"
#include "store/settings.h"

namespace korvant {

class StatsRunner : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void(const std::string&)> log;
    std::function<bool(const std::string& text, int level)> store;
    // The run holds one counted worker slot from its start to StatsThreadDone.
    std::function<void()> takeSlot;
    std::function<void()> releaseSlot;
    std::function<std::string()> today;  // "yyyymmdd"; empty: the local date
    // The wait after a mail that could not be stored, doubled while storing keeps failing.
    std::chrono::milliseconds firstRetry = std::chrono::seconds(30);
  };

  StatsRunner(SettingsModel& settings, std::string programFolder, std::string senderAddress, Hooks hooks,
              QObject* parent = nullptr);
  // Waits for a running gatherer, serving its callbacks meanwhile.
  ~StatsRunner() override;

  // Main thread, every fetch tick: starts a run when one is due.
  void CheckStatisticsDue();
  bool StatsRunning() const { return statsRunning_; }

 signals:
  void RunFinished();

 private:
  void StatsThreadDone(const std::string& toDate);
  template <typename Fn>
  void OnMainThread(Fn&& fn);

  SettingsModel& settings_;
  std::string folder_;
  std::string senderAddress_;
  Hooks hooks_;
  RetryBackoff retry_;
  // Written by the gatherer's Message callback (on this thread), read when its run ends.
  std::shared_ptr<bool> mailLost_;
  bool statsRunning_ = false;
  bool destroying_ = false;
  QThread* thread_ = nullptr;
};

}  // namespace korvant
