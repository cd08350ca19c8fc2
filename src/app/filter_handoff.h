// FilterMessage: takes one raw message on the main thread and gives it to a filter
// worker, at most seven at a time; the worker's callbacks run back on the main thread.
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/worker_slots.h"
#include "base/retry_backoff.h"
#include "filter/spam_filter.h"
#include "imap/in_place_filter.h"
#include "store/settings.h"

namespace korvant {

// What the log says about one message once it is filed.
struct FiledMessage {
  std::string source;  // where it came from: "account user@host:port", "drop folder", ...
  size_t bytes = 0;    // as it arrived
  int level = 0;
  double index = 0;
  bool filtered = true;  // false: filtering is off and it was stored as it came
  std::string messageId{};  // to pair the line with the server's and the mail program's view
  // What network answers and the reputation database added, as InPlaceVerdict has them.
  StringList networkFindings{};
  StringList reputationFindings{};
};

struct FilterHooks {
  std::function<void(const std::string&)> log;
  std::function<bool(const std::string& text, int level)> store;  // false: not stored
  // Instead of `store` for the mail of an account that delivers to an IMAP target
  // ("user@host:port"): false when it is not safe in the outbox.
  std::function<bool(const std::string& text, int level, const std::string& deliverTo)> deliver;
  std::function<uint8_t(const std::string& domain)> handicapCheck;
  std::function<void(const std::string& domain, SpamLevel level)> handicapTeach;
  std::function<Settings()> settings;
  std::function<void()> threadCountChanged;
  // Right after each message is stored (main thread).
  std::function<void(const FiledMessage&)> filed;
  // A verdict of a message filtered in place, for the statistics (stored mail counts in the store).
  std::function<void(SpamLevel level)> countVerdict;
  // The learning database every filter shares; none: no learning step.
  std::shared_ptr<LearnerHandle> learning;
  // Told which result header headed a message that came straight from an account host (its
  // id, "" without one; nothing: none), once the message is filtered.
  std::function<void(const std::string& host, const std::optional<std::string>& topmostId)> authservSeen;
  // Replaces the pipeline of each new filter (tests); empty keeps the default.
  std::function<void(TSpamFilter&)> prepareFilter;
  // The wait before a message whose store failed is filtered again; doubled while storing
  // keeps failing, up to the drop-folder passes' ten minutes.
  std::chrono::milliseconds firstRetry = std::chrono::seconds(30);
};

// The switches a filter gets: each only when its box is both enabled and ticked.
FilterSwitches SwitchesOf(const Settings& s);

class FilterHandoff : public QObject {
  Q_OBJECT

 public:
  FilterHandoff(WorkerSlots& workerSlots, FilterHooks hooks, QObject* parent = nullptr);

  // True when the message is safe: its safety copy is on disk and a filter owns it, or
  // it was stored unfiltered. False when it is neither, so a fetcher keeps it on the server.
  // `recoveredCopy` names a TEMP copy left by an earlier run that this call replaces.
  // `source` says where it came from, for the log line of the filed message. The text is
  // taken over by the filter (move it in): a message is held once.
  // `deliverTo` names the IMAP delivery target of the message's account; empty: MAIL/.
  bool FilterMessage(std::string text, const std::string& recoveredCopy = {}, const std::string& source = {},
                     const std::string& deliverTo = {});

  // Filters a message that stays on its server (an IMAP account filtered in place): no
  // safety copy, since the server keeps it; the verdict goes to `done` on this thread once
  // the filter has ended (not judged when no filter could start).
  void FilterInPlace(std::string text, std::function<void(InPlaceVerdict)> done);

  // Filters again every TEMP/*.TMP left by a run that ended before storing it.
  void RecoverSafetyCopies(const std::string& tempFolder);
  void RemoveOrphanRoutes(const std::string& tempFolder);

  // Filters again the safety copies in the program folder's TEMP/ that no running filter
  // owns: messages of this run whose storing failed (a full disk). The fetcher already
  // removed them from the server, so they must not wait for the next start. Runs after a
  // back-off from the failure (30 s, then doubled), at the drop-folder passes, and as soon
  // as a store succeeds again.
  void RetryLeftovers();

 signals:
  void SlotReleased();

 private:
  void WaitForFreeSlot();
  std::shared_ptr<TSpamFilter> NewFilter(std::string text, const Settings& settings);
  void Launch(const std::shared_ptr<TSpamFilter>& filter, std::function<void()> finished);
  bool StartFilter(std::string text, const Settings& settings, const std::string& recoveredCopy,
                   const std::string& source, const std::string& deliverTo);
  void WireSharedCallbacks(TSpamFilter& filter);
  void WireCallbacks(TSpamFilter& filter, const std::shared_ptr<bool>& stored, FiledMessage filed,
                     const std::string& deliverTo);
  void ReportFiled(const FiledMessage& filed);
  bool Keep(const std::string& text, int level, const std::string& deliverTo);
  void FilterCopies(const std::string& tempFolder, const std::string& logLine);
  void StoreSucceeded();
  void ScheduleRetry();
  void FilterEnded(const std::string& tempFile, bool stored);
  template <typename Fn>
  auto OnMainThread(Fn&& fn) -> decltype(fn());

  WorkerSlots& slots_;
  FilterHooks hooks_;
  std::multiset<std::string> owned_;  // safety copies of the running filters
  bool leftoversWaiting_ = false;     // a filter ended with its copy unstored
  bool retrying_ = false;
  RetryBackoff backoff_;
  QTimer retryTimer_;
};

}  // namespace korvant
