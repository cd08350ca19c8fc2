#include "imap/in_place_filter.h"

#include <QThread>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "base/platform.h"
#include "imap/in_place_arrivals.h"
#include "imap/in_place_junk.h"
#include "imap/ledger_pruner.h"

namespace korvant {

namespace {
// A session that stayed up this long worked, even if no mail came meanwhile.
constexpr auto kWorkingSession = std::chrono::seconds(60);
constexpr size_t kMaxToldAlerts = 100;

// A failure the thread has already reported with its reason.
class EReported : public std::runtime_error {
 public:
  EReported() : std::runtime_error("reported") {}
};
}  // namespace

// The rooms of one watch, made when the thread starts, from its fields as they are then.
struct TImapInPlaceFilter::Rooms {
  explicit Rooms(TImapInPlaceFilter& watch);

  InPlaceSession session;
  SortedMailLearner learner;
  ArrivalClassifier arrivals;
  InboxJudge inbox;
  JunkLearner junk;
  LedgerPruner pruner;
};

TImapInPlaceFilter::Rooms::Rooms(TImapInPlaceFilter& watch)
    : session(
          {.name = watch.AccountName,
           .host = watch.Host,
           .junkFolder = watch.JunkFolder,
           .scanExistingDays = watch.ScanExistingDays,
           .dryRun = watch.DryRun,
           .receiving = watch.Receiving,
           .messageKeep = watch.MessageKeep,
           .learnExistingAsked = watch.LearnExistingAsked,
           .learnExistingDays = watch.LearnExistingDays},
          watch.stop_, [&watch](const std::string& text) { watch.Log(text); },
          [&watch](const std::function<void()>& call) { watch.Synchronize(call); }, watch.CurrentSettings),
      learner(session,
              {.learn = watch.Learn,
               .learnSorted = watch.LearnSorted,
               .lessonsOver = watch.LessonsOver,
               .turnLearningOn = watch.TurnLearningOn,
               .noteSent = watch.NoteSent},
              watch.SentReader),
      arrivals(session, learner),
      inbox(session, arrivals, watch.Filter),
      junk(session, inbox, learner),
      pruner(session, inbox) {}

TImapInPlaceFilter::TImapInPlaceFilter(QObject* parent) : TImapAccountThread(parent) { FreeOnTerminate = false; }

TImapInPlaceFilter::~TImapInPlaceFilter() = default;

void TImapInPlaceFilter::run() {
  LowerThreadPriority();
  try {
    Rooms rooms(*this);
    Watch(rooms);
  } catch (...) {
    // Only a failing Debug callback gets here; there is nobody left to tell.
  }
}

void TImapInPlaceFilter::Log(const std::string& text) {
  ReportDebug((LogName.empty() ? "IMAP " + AccountName : LogName) + ": " + text);
}

void TImapInPlaceFilter::SleepSeconds(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stop_ && std::chrono::steady_clock::now() < until) QThread::msleep(100);
}

bool TImapInPlaceFilter::SessionWorked(const InPlaceSession& session) const {
  return session.worked || (watchingSince_ && std::chrono::steady_clock::now() - *watchingSince_ >= kWorkingSession);
}

// One session after another until stopped; a failed one is retried after a wait that
// doubles up to the account's interval while sessions keep failing. A session that worked
// starts the wait again from its beginning, so a server that drops a good connection now and
// then is not left alone for a whole interval; one that drops each session at once still
// gets a growing wait.
void TImapInPlaceFilter::Watch(Rooms& rooms) {
  const int firstWait = std::min(FirstRetrySeconds, IntervalSeconds);
  int wait = firstWait;
  while (!stop_) {
    rooms.session.worked = false;
    watchingSince_.reset();
    try {
      Session(rooms);
    } catch (const EMailInterrupted&) {
      break;
    } catch (const EMailSecurityError& refusal) {
      ReportInsecure(refusal);
      wait = IntervalSeconds;
    } catch (const EReported&) {
      wait = IntervalSeconds;
    } catch (const std::exception& e) {
      if (stop_) break;
      if (SessionWorked(rooms.session)) wait = firstWait;
      Log(DescribeException(e) + "; connecting again in " + std::to_string(wait) + " s");
    }
    SleepSeconds(wait);
    wait = std::min(wait * 2, std::max(IntervalSeconds, FirstRetrySeconds));
  }
}

void TImapInPlaceFilter::LogIn(ImapClient& client) {
  client.SetInterrupt(&stop_);
  client.SetMessageKeep(MessageKeep);
  LogInOutcome outcome = LogInOutcome::Failed;
  try {
    outcome = ConnectImap(client, [this](const std::string& line) { Log(line); });
  } catch (const EMailReplyError& refusal) {
    // A refused password stays refused: asking again within seconds only trips the server's
    // lock-out, so the next try waits for the account's interval.
    ReportLogInFailure(std::current_exception());
    Log(RefusedLogInText(refusal) + "; next try in " + std::to_string(IntervalSeconds) + " s");
    throw EReported();
  } catch (...) {
    ReportLogInFailure(std::current_exception());
    throw;
  }
  if (outcome == LogInOutcome::Failed)
    throw EMailConnectError(MailProtocol::Imap, "no connection for the OAuth log-in");
  if (outcome != LogInOutcome::LoggedIn) throw EReported();
  if (!client.OverlookedCertificateProblems().empty()) {
    Log("certificate accepted although it failed verification, as the account allows: " +
        client.OverlookedCertificateProblems());
  }
}

void TImapInPlaceFilter::Session(Rooms& rooms) {
  ImapClient client;
  LogIn(client);
  InPlaceSession& session = rooms.session;
  const InPlaceSession::Attached attached(session, client, LedgerPath);
  session.FindFolders();
  SentReader.NewSession();
  rooms.junk.RecoverUnfinished();
  rooms.learner.LearnSortedMail();
  rooms.inbox.SelectInbox();
  watchingSince_ = std::chrono::steady_clock::now();
  if (!toldWatching_) {
    toldWatching_ = true;
    if (Receiving) Log("delivery target: watching INBOX and Junk for your moves, to learn from them");
    Log(client.Has("IDLE") ? "watching INBOX (IDLE)"
                           : "checking INBOX every " + std::to_string(IntervalSeconds) + " s (the server has no IDLE)");
  }
  while (!stop_) {
    session.ReadSettings();
    if (session.settings.learning) rooms.learner.LearnHeldMoves();
    rooms.inbox.ProcessInbox();
    rooms.junk.CheckJunk();  // may look for the folders again
    if (rooms.learner.ReadSent()) {
      rooms.inbox.SelectInbox();
      session.inboxReselected = true;
    }
    // After the new mail: a message back in INBOX from a folder that is gone is still known
    // for a rescue by the rows this closes.
    rooms.pruner.PruneLedger();
    LogAlerts(client);
    WaitForChange(session);
  }
  client.Logout();
}

// RFC 3501 wants [ALERT]s shown; a server that repeats one at every SELECT would fill the log.
void TImapInPlaceFilter::LogAlerts(ImapClient& client) {
  for (const std::string& alert : client.TakeAlerts()) {
    if (toldAlerts_.count(alert)) continue;
    if (toldAlerts_.size() >= kMaxToldAlerts) toldAlerts_.clear();
    toldAlerts_.insert(alert);
    Log("the server says: " + LoggableText(alert, 500));
  }
}

// IDLE until the server announces a change or the interval (at most 25 minutes) is over;
// a server without IDLE is asked again after the interval. Either way the next command must
// be answered within the read time-out, or the connection counts as lost.
void TImapInPlaceFilter::WaitForChange(InPlaceSession& session) {
  ImapClient& client = session.Client();
  // News that came while other commands ran (or while Junk was selected) is looked at first.
  const bool reselected = std::exchange(session.inboxReselected, false);
  if (client.TakeMailboxChanged() || reselected) return;
  if (!client.Has("IDLE")) {
    for (int left = IntervalSeconds; left > 0 && !stop_; left -= IdleRenewSeconds) {
      SleepSeconds(std::min(left, IdleRenewSeconds));
      if (left > IdleRenewSeconds) client.Noop();
    }
    return;
  }
  client.StartIdle();
  // News that came with the go-ahead is already read: waiting for more would sit on it.
  if (!client.TakeMailboxChanged()) client.WaitInIdle(std::min(IntervalSeconds, IdleRenewSeconds) * 1000);
  client.EndIdle();
}

}  // namespace korvant
