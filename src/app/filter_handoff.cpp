#include "app/filter_handoff.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/files.h"
#include "base/platform.h"
#include "store/message_account.h"

namespace korvant {

namespace {
// Beside a safety copy: the delivery target its message goes to, so that a copy filtered
// again after a crash still goes there and not to MAIL/.
std::string RouteFileOf(const std::string& safetyCopy) {
  return safetyCopy + std::string(TSpamFilter::kSafetyCopyRouteSuffix);
}

void RemoveSafetyCopy(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(RouteFileOf(path), ignored);
}

// On one line: a folded header must not break the log line.
std::string MessageIdOf(std::string_view text) {
  std::string id = Trim(FirstHeaderValue(text, "Message-ID"));
  std::replace_if(id.begin(), id.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return id;
}

// "1.2.3.4 on SpamCop +2.00" for each change scored on a network answer (or, with `reputation`,
// by the reputation database).
StringList FindingsOf(const std::vector<IndexChange>& changes, bool reputation) {
  StringList findings;
  for (const IndexChange& change : changes) {
    if (reputation ? change.step != "CheckHandicaps" : !change.network) continue;
    char amount[32];
    std::snprintf(amount, sizeof amount, "%+.2f", change.amount);
    findings.push_back(change.name + " " + amount);
  }
  return findings;
}

std::string RouteOf(const std::string& safetyCopy) {
  const std::optional<std::string> route = ReadFileBytes(RouteFileOf(safetyCopy));
  return route ? Trim(*route) : std::string();
}
}  // namespace

FilterSwitches SwitchesOf(const Settings& s) {
  auto on = [](const Switch& sw) { return sw.enabled && sw.checked; };
  FilterSwitches switches;
  switches.EnableExternalBlacklist = on(s.EnableExternalBlacklist);
  switches.EnableExternalGoogle = on(s.EnableExternalGoogle);
  switches.EnableBayesianFilter = on(s.EnableBayesianFilter);
  switches.EnableVirusDetection = on(s.EnableVirusDetection);
  switches.EnableVirusCompression = on(s.EnableVirusCompression);
  return switches;
}

FilterHandoff::FilterHandoff(WorkerSlots& workerSlots, FilterHooks hooks, QObject* parent)
    : QObject(parent),
      slots_(workerSlots),
      hooks_(std::move(hooks)),
      backoff_(hooks_.firstRetry, std::chrono::minutes(10)) {
  retryTimer_.setSingleShot(true);
  connect(&retryTimer_, &QTimer::timeout, this, [this] { RetryLeftovers(); });
}

// Runs `fn` on the main thread and waits for it; a direct call when already there,
// because a blocking queued call to one's own thread dead-locks.
template <typename Fn>
auto FilterHandoff::OnMainThread(Fn&& fn) -> decltype(fn()) {
  if (QThread::currentThread() == thread()) return fn();
  using Result = decltype(fn());
  std::exception_ptr error;
  if constexpr (std::is_void_v<Result>) {
    QMetaObject::invokeMethod(this, [&] {
      try { fn(); } catch (...) { error = std::current_exception(); }
    }, Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
  } else {
    Result result{};
    QMetaObject::invokeMethod(this, [&] {
      try { result = fn(); } catch (...) { error = std::current_exception(); }
    }, Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
    return result;
  }
}

void FilterHandoff::WaitForFreeSlot() {
  // Finishing filters report on this thread, so keep its events flowing while waiting.
  while (slots_.Full()) {
    QEventLoop loop;
    QTimer::singleShot(100, &loop, &QEventLoop::quit);
    connect(this, &FilterHandoff::SlotReleased, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

bool FilterHandoff::Keep(const std::string& text, int level, const std::string& deliverTo) {
  if (deliverTo.empty() || !hooks_.deliver) return hooks_.store(text, level);
  return hooks_.deliver(text, level, deliverTo);
}

bool FilterHandoff::FilterMessage(std::string text, const std::string& recoveredCopy, const std::string& source,
                                  const std::string& deliverTo) {
  if (IsBlank(text)) return true;
  WaitForFreeSlot();
  try {
    const Settings settings = hooks_.settings();
    if (settings.EnableFiltering) return StartFilter(std::move(text), settings, recoveredCopy, source, deliverTo);
    if (!Keep(text, 0, deliverTo)) throw std::runtime_error("the message could not be stored");
    if (!recoveredCopy.empty()) RemoveSafetyCopy(recoveredCopy);
    ReportFiled(FiledMessage{source, text.size(), 0, 0, false, MessageIdOf(text)});
    StoreSucceeded();
    return true;
  } catch (const std::exception& e) {
    hooks_.log(std::string("Exception while starting thread => ") + e.what());
    return false;
  }
}

void FilterHandoff::ReportFiled(const FiledMessage& filed) {
  if (!hooks_.filed) return;
  try {
    hooks_.filed(filed);
  } catch (...) {
    // The message is safe; only its log line is lost.
  }
}

void FilterHandoff::WireSharedCallbacks(TSpamFilter& filter) {
  filter.Debug = [this](const std::string& line) { OnMainThread([&] { hooks_.log(line); }); };
  filter.HandicapCheck = [this](const std::string& domain) {
    return OnMainThread([&] { return hooks_.handicapCheck ? hooks_.handicapCheck(domain) : kHandicapNoJudgement; });
  };
  filter.HandicapTeach = [this](const std::string& domain, SpamLevel level) {
    OnMainThread([&] {
      if (hooks_.handicapTeach) hooks_.handicapTeach(domain, level);
    });
  };
}

void FilterHandoff::WireCallbacks(TSpamFilter& filter, const std::shared_ptr<bool>& stored, FiledMessage filed,
                                  const std::string& deliverTo) {
  WireSharedCallbacks(filter);
  // The filter owns this callback, so `filter` outlives it; its thread waits while it runs.
  filter.Message = [this, stored, &filter, filed, deliverTo](const std::string& text, SpamLevel level) {
    // Throwing keeps the safety copy in TEMP, from where it is filtered again.
    const bool done = OnMainThread([&] {
      *stored = Keep(text, static_cast<int>(level), deliverTo);
      if (!*stored) return false;
      FiledMessage outcome = filed;
      outcome.level = static_cast<int>(level);
      outcome.index = filter.SpamIndex;
      outcome.messageId = MessageIdOf(text);
      outcome.networkFindings = FindingsOf(filter.IndexChanges, false);
      outcome.reputationFindings = FindingsOf(filter.IndexChanges, true);
      ReportFiled(outcome);
      // Right after the store, not later on the (lowest-priority) filter thread: a crash
      // in between would store the message a second time from its copy.
      RemoveSafetyCopy(filter.TempFile);
      StoreSucceeded();
      return true;
    });
    if (!done) throw std::runtime_error("the message could not be stored");
  };
}

std::shared_ptr<TSpamFilter> FilterHandoff::NewFilter(std::string text, const Settings& settings) {
  auto filter = std::make_shared<TSpamFilter>(
      std::move(text), SwitchesOf(settings), settings.EnableInternalWhitelist ? settings.InternalWhitelist : StringList{},
      settings.EnableInternalBlacklist ? settings.InternalBlacklist : StringList{});
  filter->QuarantinePassword = settings.QuarantinePassword;
  filter->Network = NetworkOptionsOf(settings, /*offline=*/false);
  filter->Learning = hooks_.learning;
  filter->AutoLearn = settings.AutoLearn != "0";
  filter->TrustedAuthserv = TrustedAuthservOf(settings.Accounts, filter->MessageText);  // the text moved in
  if (hooks_.prepareFilter) hooks_.prepareFilter(*filter);
  return filter;
}

// Runs the filter on a worker of its own, counted in the slots; `finished` runs on this
// thread once the worker has ended.
void FilterHandoff::Launch(const std::shared_ptr<TSpamFilter>& filter, std::function<void()> finished) {
  // Fresh from an account, its receipt is the first line (a drop-folder file's names the folder).
  const std::string_view received = filter->MessageText;  // not yet filtered
  const std::string freshFrom = ReceiptHost(received.substr(0, received.find('\n')));
  QThread* worker = QThread::create([filter] {
    LowerThreadPriority();
    filter->Execute();
  });
  connect(worker, &QThread::finished, this, [this, worker, filter, freshFrom, finished = std::move(finished)] {
    if (!freshFrom.empty() && hooks_.authservSeen) hooks_.authservSeen(freshFrom, filter->SenderAuth.topmostAuthservId);
    finished();
    slots_.Release();  // FilterThreadDone
    if (hooks_.threadCountChanged) hooks_.threadCountChanged();
    emit SlotReleased();
    worker->deleteLater();
  });
  slots_.Take();
  worker->start(QThread::LowestPriority);
  if (hooks_.threadCountChanged) hooks_.threadCountChanged();
}

bool FilterHandoff::StartFilter(std::string text, const Settings& settings, const std::string& recoveredCopy,
                                const std::string& source, const std::string& deliverTo) {
  const FiledMessage filed{.source = source, .bytes = text.size()};
  const std::shared_ptr<TSpamFilter> filter = NewFilter(std::move(text), settings);
  filter->RecordIndexChanges = true;  // the log line names what the network and the reputation added
  auto stored = std::make_shared<bool>(false);  // written and read on this thread only
  WireCallbacks(*filter, stored, filed, deliverTo);
  if (!deliverTo.empty()) filter->SafetyCopyRoute = deliverTo + "\n";
  // The sender forgets the message when we return, so it must be on disk first.
  if (!filter->WriteSafetyCopy()) throw std::runtime_error("the safety copy could not be written");
  if (!recoveredCopy.empty() && recoveredCopy != filter->TempFile) RemoveSafetyCopy(recoveredCopy);
  owned_.insert(filter->TempFile);
  Launch(filter, [this, stored, tempFile = filter->TempFile] { FilterEnded(tempFile, *stored); });
  return true;
}

void FilterHandoff::FilterInPlace(std::string text, std::function<void(InPlaceVerdict)> done) {
  WaitForFreeSlot();
  try {
    const Settings settings = hooks_.settings();
    if (!settings.EnableFiltering) {
      InPlaceVerdict unfiltered;  // level 0: left where it is
      unfiltered.judged = true;
      done(unfiltered);
      return;
    }
    const std::shared_ptr<TSpamFilter> filter = NewFilter(std::move(text), settings);
    WireSharedCallbacks(*filter);
    // The server keeps the message, so no safety copy is written.
    filter->NameSafetyCopyWithoutWriting();
    // What network answers and the reputation database added is named in the verdict's log
    // line: a later `korvant filter` of the same message may get other answers.
    filter->RecordIndexChanges = true;
    auto verdict = std::make_shared<InPlaceVerdict>();  // written by the worker, read once it ended
    filter->Message = [verdict, judged = filter.get()](const std::string& filtered, SpamLevel level) {
      *verdict = VerdictOfFilteredText(filtered, level);
      verdict->networkFindings = FindingsOf(judged->IndexChanges, false);
      verdict->reputationFindings = FindingsOf(judged->IndexChanges, true);
    };
    Launch(filter, [this, verdict, done = std::move(done)] {
      if (verdict->judged && hooks_.countVerdict) hooks_.countVerdict(verdict->level);
      done(*verdict);
    });
  } catch (const std::exception& e) {
    hooks_.log(std::string("Exception while starting thread => ") + e.what());
    done(InPlaceVerdict{});
  }
}

// A copy whose message was stored is litter; one whose message was not is a leftover that
// must be filtered again.
void FilterHandoff::FilterEnded(const std::string& tempFile, bool stored) {
  if (auto owner = owned_.find(tempFile); owner != owned_.end()) owned_.erase(owner);
  std::error_code ec;
  if (owned_.count(tempFile) > 0 || !std::filesystem::exists(tempFile, ec)) return;
  if (stored) {
    RemoveSafetyCopy(tempFile);
  } else {
    leftoversWaiting_ = true;
    ScheduleRetry();
  }
}

// Several filters failing in one burst wait together: the wait grows only when a retry fails.
void FilterHandoff::ScheduleRetry() {
  if (retryTimer_.isActive()) return;
  retryTimer_.start(backoff_.Failed());
}

// Runs inside a filter's callback, where no new filter may wait for a slot: the retry
// comes as soon as the event loop is back.
void FilterHandoff::StoreSucceeded() {
  backoff_.Succeeded();
  if (!leftoversWaiting_) return;
  retryTimer_.stop();
  leftoversWaiting_ = false;
  QTimer::singleShot(0, this, [this] { RetryLeftovers(); });
}

void FilterHandoff::FilterCopies(const std::string& tempFolder, const std::string& logLine) {
  for (const auto& path : ScanTree(tempFolder, "*.TMP")) {
    if (owned_.count(path) > 0) continue;
    std::optional<std::string> text = ReadTextFile(path);
    if (!text) continue;
    hooks_.log(logLine + path);
    if (IsBlank(*text)) {
      RemoveSafetyCopy(path);
      continue;
    }
    FilterMessage(std::move(*text), path, "safety copy " + path, RouteOf(path));
  }
}

void FilterHandoff::RecoverSafetyCopies(const std::string& tempFolder) {
  RemoveOrphanRoutes(tempFolder);
  FilterCopies(tempFolder, "Filtering a message left over from an earlier run: ");
}

// A route whose copy is missing was written by a run killed before the copy: its sender
// kept the message, so the route leads nowhere.
void FilterHandoff::RemoveOrphanRoutes(const std::string& tempFolder) {
  const std::string suffix(TSpamFilter::kSafetyCopyRouteSuffix);
  for (const std::string& route : ScanTree(tempFolder, "*.TMP" + suffix)) {
    std::error_code ec;
    if (std::filesystem::exists(route.substr(0, route.size() - suffix.size()), ec) || ec) continue;
    if (std::filesystem::remove(route, ec)) hooks_.log("Removed a route without its message: " + route);
  }
}

void FilterHandoff::RetryLeftovers() {
  if (retrying_) return;  // a retry waiting for a slot lets events (and retries) run
  retrying_ = true;
  try {
    FilterCopies(ProgramFolder::Path("TEMP/"), "Filtering again a message that could not be stored before: ");
  } catch (const std::exception& e) {
    hooks_.log(std::string("Retrying unstored messages failed: ") + e.what());
  }
  retrying_ = false;
}

}  // namespace korvant
