#include "app/stats_runner.h"

#include <QCoreApplication>
#include <QEvent>

#include <memory>
#include <optional>

#include "base/dates.h"
#include "base/debug_log.h"
#include "base/platform.h"
#include "stats/stats_gatherer.h"
#include "stats/statistics.h"

namespace korvant {

StatsRunner::StatsRunner(SettingsModel& settings, std::string programFolder, std::string senderAddress, Hooks hooks,
                         QObject* parent)
    : QObject(parent),
      settings_(settings),
      folder_(std::move(programFolder)),
      senderAddress_(std::move(senderAddress)),
      hooks_(std::move(hooks)),
      retry_(hooks_.firstRetry, std::chrono::minutes(10)) {}

StatsRunner::~StatsRunner() {
  QThread* running = thread_;
  if (running == nullptr) return;
  destroying_ = true;
  // The gatherer may be waiting in a callback that only this thread can serve.
  while (!running->wait(10)) QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  delete running;
}

// A blocking queued call to one's own thread dead-locks, so that case calls directly.
template <typename Fn>
void StatsRunner::OnMainThread(Fn&& fn) {
  if (QThread::currentThread() == thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(this, std::forward<Fn>(fn), Qt::BlockingQueuedConnection);
}

void StatsRunner::CheckStatisticsDue() {
  if (!retry_.Due()) return;  // the last mail could not be stored; the disk gets time
  const std::string today = hooks_.today ? hooks_.today() : TodayYyyymmdd();
  std::optional<StatsRun> run;
  // Setting a stray interval back to "day" is no user change.
  settings_.UpdateQuietly([&](Settings& s) { run = korvant::CheckStatisticsDue(s, statsRunning_, today); });
  if (!run) return;

  statsRunning_ = true;
  auto gatherer = std::make_shared<TStatsGatherer>(folder_ + "SPAM/", run->FromDate, run->ToDate,
                                                   StatsMailFactsOf(settings_.Snapshot(), senderAddress_));
  gatherer->Debug = [this](const std::string& line) { OnMainThread([&] { hooks_.log(line); }); };
  auto mailLost = std::make_shared<bool>(false);
  mailLost_ = mailLost;
  gatherer->Message = [this, mailLost](const std::string& text, int level) {
    OnMainThread([&] { *mailLost = !hooks_.store(text, level); });
  };
  thread_ = QThread::create([this, gatherer] {
    LowerThreadPriority();
    try {
      gatherer->Execute();
    } catch (const std::exception& e) {
      const std::string line = DebugLog::WithThreadId(e.what());
      OnMainThread([&] { hooks_.log(line); });
    }
  });
  connect(thread_, &QThread::finished, this, [this, toDate = run->ToDate] { StatsThreadDone(toDate); });
  if (hooks_.takeSlot) hooks_.takeSlot();
  thread_->start(QThread::LowestPriority);
}

void StatsRunner::StatsThreadDone(const std::string& toDate) {
  if (destroying_) return;
  if (thread_ != nullptr) {
    thread_->wait();
    thread_->deleteLater();
    thread_ = nullptr;
  }
  if (mailLost_ && *mailLost_) {
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(retry_.Failed());
    hooks_.log("The statistics mail could not be stored; it is made again in " + std::to_string(wait.count()) + " s");
  } else {
    retry_.Succeeded();
    // Saved with the next autosave, so a run that sent no mail is not repeated after a restart.
    settings_.Update([&](Settings& s) { s.LastStatsDate = toDate; });
  }
  mailLost_.reset();
  if (hooks_.releaseSlot) hooks_.releaseSlot();
  statsRunning_ = false;
  emit RunFinished();
}

}  // namespace korvant
