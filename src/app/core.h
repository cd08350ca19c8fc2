// The core of the running program: owns the settings, the message store, the
// debug log, the timers and (as they arrive) the server, the fetchers and the
// reputation database. The desktop window and the daemon are two faces of it.
#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/drop_folder.h"
#include "app/imap_watchers.h"
#include "app/log_in_results.h"
#include "app/filter_handoff.h"
#include "app/outbox_deliveries.h"
#include "app/worker_slots.h"
#include "app/scheduler.h"
#include "app/stats_runner.h"
#include "app/version_check.h"
#include "base/debug_log.h"
#include "base/product.h"
#include "rules/handicaps.h"
#include "stats/statistics.h"
#include "store/authserv_sightings.h"
#include "store/message_store.h"
#include "store/settings.h"
#include "store/settings_file.h"

namespace korvant {

class TPop3Server;

// Which log lines also go to stderr. The daemon says its problems there (systemd puts
// stderr in the journal); under systemd or with --log-stderr it says everything.
enum class LogEcho { Off, Problems, All };

class KorvantCore : public QObject {
  Q_OBJECT

 public:
  explicit KorvantCore(std::string programFolder, QObject* parent = nullptr);
  ~KorvantCore() override;

  // The windowless steps of start-up, in their fixed order.
  void Start();

  // "Exit" or the end of the session: save what is pending, stop, log, quit.
  void RequestExit();
  // After RequestExit: a thread that did not end within the wait (a filter on its DNS
  // budget, a connection attempt) still runs.
  bool ThreadsStillRunning() const;

  // SIGHUP: KORVANT.CFG and KORVANT.INI as they are on disk replace the running settings (a
  // new port restarts the server). A settings file that is missing or cannot be read whole
  // changes nothing: the running settings stay, the log says why, and a damaged file is
  // copied aside before a later save can replace it.
  void ReloadSettings();

  // DebugLog; a log that cannot be written is reported on stderr instead of failing the caller.
  void Log(const std::string& text);
  // A line the user must see: the log, and stderr unless echoing is off.
  void Announce(const std::string& text);
  void SetLogEcho(LogEcho echo) { echo_ = echo; }

  // Stores through the message store and reports a failure in the log; false when it failed.
  bool StoreMessage(const std::string& text, int level);
  // KORVANT's own mail (the welcome mail): stored for the local server, or, for a user
  // whose mail is all filtered in place on IMAP servers, appended to the first such INBOX.
  bool StoreOwnMail(const std::string& text, int level, const std::string& what);

  void SettingsDidChange();

  // Asks the version file once (at start and when "Auto-check for new versions" is ticked).
  // The request runs on a worker thread; its answer is applied later on this thread.
  void CheckForNewVersion();
  bool VersionCheckRunning() const { return versionCheck_ && versionCheck_->Running(); }

  // (Re)starts the local POP3 server on the port of the settings (110 when that is no
  // number); the port field's change handler calls it.
  void RestartServer();

  // The hand-off of one fetched or dropped message (main thread). Returns only when the
  // message is safe (a filter owns it or it is stored); false when it is not, so the
  // caller must keep its copy (a fetcher then leaves the message on the server).
  bool FilterMessage(std::string text);

  // Where a filtered message of an account with a delivery target goes: counted and shaped as
  // the store would, then into the outbox (synced) for the target's INBOX or Junk folder, or
  // nowhere for the Delete action. False when it is not safe; a target that is no longer one
  // gets the message stored here instead, with a log line.
  bool DeliverMessage(const std::string& text, int level, const std::string& deliverTo);
  OutboxDeliveries& Deliveries() { return *deliveries_; }

  SettingsModel& Settings() { return settings_; }
  DebugLog& Logger() { return log_; }
  const std::string& ProgramFolder() const { return folder_; }
  bool Initializing() const { return initializing_; }
  bool SettingsSaved() const { return settingsSaved_; }
  int ThreadCount() const { return slots_.Count(); }
  WorkerSlots& Slots() { return slots_; }
  FilterHandoff& Handoff() { return *handoff_; }
  std::string ThreadCountText() const;
  std::string ServerStatusText() const { return serverStatus_; }
  bool ServerListening() const;
  // Why the local server does not listen, with the remedy; empty while it listens.
  std::string ServerProblem() const;
  std::string ServerProblemBrief() const;
  bool ServerProblemIsLasting() const;
  std::string LastStatsDate() const { return settings_.Snapshot().LastStatsDate; }

  // The reputation database behind the filters' HandicapCheck and HandicapTeach callbacks
  // (main thread). HandicapTeach throws std::system_error when its automatic save fails.
  uint8_t HandicapCheck(const std::string& domain);
  void HandicapTeach(const std::string& domain, SpamLevel level);
  THandicaps& Handicaps() { return handicaps_; }

  // Fills StatsSince when it holds no date and refreshes the statistics panel's texts.
  void UpdateStatistics();
  const StatisticsTexts& StatisticsPanel() const { return statisticsPanel_; }

  // For the end of every fetch-timer tick: starts the statistics mail run when one is due.
  void CheckStatisticsDue() { statsRunner_->CheckStatisticsDue(); }
  StatsRunner& Statistics() { return *statsRunner_; }

  // Saves the settings files now instead of at the autosave (after a change someone was told
  // about); true when both were written.
  bool SaveSettingsNow();

  // The autosave timer, exposed so tests can drive it without waiting.
  QTimer& SettingsTimer() { return settingsTimer_; }

  // Mail-check scheduling (FetchTimer, FetchForceTimer) and the DEBUG/ drop folder.
  FetchScheduler& Scheduler() { return scheduler_; }
  DropFolder& DebugDropFolder() { return dropFolder_; }
  // Main thread only, like the filters' reports that fill it.
  AuthservSightings& AuthservSeen() { return authservSightings_; }
  // How each account's last log-in went; a new result is a status change.
  void RecordLogIn(const std::string& account, LogInResult result, const std::string& detail);
  const LogInResults& LastLogIns() const { return logIns_; }
  const std::shared_ptr<LearnerHandle>& Learning() { return learning_; }

 signals:
  void StatusChanged();
  void Exited();

 private:
  void CreateDataFolders();
  void RemoveUnfinishedWrites();
  void WireFilterHandoff();
  void WireScheduler();
  void WireImapWatchers();
  void WireDeliveries();
  void CountVerdict(SpamLevel level);
  void SendWelcomeMail();
  void PrepareServerCertificate();
  void LogFiled(const FiledMessage& filed);
  void SettingsTimerTimer();
  void LoadSettingsNow();
  void LoadReputationDatabase();
  void KeepDamagedSettings(LoadResult loaded);
  bool WriteSettingsFile(const korvant::Settings& settings);
  void ShutdownStep(const char* what, const std::function<void()>& step);
  void SaveReputationDatabase();
  void WaitForFilters(const QDeadlineTimer& deadline);
  std::string Path(const char* name) const { return folder_ + name; }

  std::string folder_;
  DebugLog log_;
  LogEcho echo_ = LogEcho::Off;
  SettingsModel settings_;
  MessageStore store_;
  // Where the latest message went, for its log line: "file PATH", "outbox entry PATH ..."; ""
  // when nothing was written.
  std::string lastFiledAt_;
  Outbox outbox_;

  bool initializing_ = true;
  bool settingsSaved_ = false;
  // False while the settings file read at start held fewer entries than its last good copy.
  bool lastGoodMayShrink_ = true;
  bool exitRequested_ = false;
  // How long the end waits for threads, all of them together; below the service
  // manager's stop time-out with room for the saves.
  static constexpr int kExitWaitMs = 15000;
  WorkerSlots slots_;
  std::unique_ptr<FilterHandoff> handoff_;
  THandicaps handicaps_;
  StatisticsTexts statisticsPanel_;
  std::string serverStatus_ = "Server: CLOSED";

  QTimer settingsTimer_;
  FetchScheduler scheduler_;
  DropFolder dropFolder_;
  // Which result headers head each account host's messages (`account auth-ids`).
  AuthservSightings authservSightings_;
  LogInResults logIns_;
  // Shared with every filter (and the spam page's releases); opened at its first use.
  std::shared_ptr<LearnerHandle> learning_;
  // The IMAP accounts filtered in place; their threads end before what they report to.
  std::unique_ptr<ImapWatchers> imapWatchers_;
  // The threads appending the outbox to the delivery targets.
  std::unique_ptr<OutboxDeliveries> deliveries_;
  // Destroyed before the log, the store and the settings its running gatherer reports to.
  std::unique_ptr<StatsRunner> statsRunner_;
  // Ends (cancelled) before what its answer would be applied to.
  std::unique_ptr<VersionCheckWorker> versionCheck_;
  // Compiles the filter's patterns while the first fetch is still on its way; joined on exit.
  std::jthread warmUp_;

  // Last member: destroyed first, so its connection threads end while the log and the
  // settings they use still exist.
  std::unique_ptr<TPop3Server> server_;
};

}  // namespace korvant
