/*
 * Gives every mailbox fetch thread its shared machinery. Report lines, log-in results, sign-in
 * notices and message hand-overs all go through Synchronize, which runs them on the owner's thread
 * while this thread blocks, then rethrows whatever they threw. OAuthLogIn gets a token from
 * OAuthAccess and calls the protocol's connect with it; after one refusal it forces a refresh and
 * tries once more. RunFetchPass runs a protocol's pass at lower priority and swallows anything
 * that escapes it. The finished signal deletes the object when FreeOnTerminate is set.
 */
#include "fetch/mail_thread.h"

#include <QMetaObject>
#include <QRandomGenerator>

#include <exception>
#include <utility>

#include "base/callback_unassigned.h"
#include "base/dates.h"
#include "base/debug_log.h"
#include "base/platform.h"
#include "base/text.h"
#include "fetch/oauth_access.h"

namespace korvant {

namespace {
constexpr const char* kClassName = "TMailFetcher";
}  // namespace

TMailThread::TMailThread(QObject* parent) : QThread(parent) {
  // FreeOnTerminate is read only when the thread finishes. deleteLater defers the delete to the
  // event loop of the object's own thread, not the ending worker.
  connect(this, &QThread::finished, this, [this] {
    if (FreeOnTerminate) deleteLater();
  });
}

TMailThread::~TMailThread() = default;

std::string TMailThread::ReceiptLines(const std::string& host) {
  return JoinLines({"X-KORVANT-Received: from " + host, "\tby KORVANT; " + GetMailDate()});
}

std::string TMailThread::ReceivedText(const std::string& host, std::string_view message) {
  std::string text = ReceiptLines(host);
  // Reserves the receipt, the message and the closing ".\r\n". Normalizing bare line breaks to CR
  // LF can still make the text grow past this.
  text.reserve(text.size() + message.size() + 5);
  LineEndNormalizer normalizer(text);
  normalizer.Append(message);
  normalizer.Finish();
  text += ".\r\n";
  return text;
}

void TMailThread::RunFetchPass(const std::function<void()>& pass) {
  LowerThreadPriority();
  try {
    pass();
  } catch (...) {
    // Only a failing Debug callback gets here.
  }
}

void TMailThread::WaitStartDelay() const {
  // bounded returns a value in [min, max), so the defaults of 100 and 500 give a sleep of 100 to
  // 499 ms.
  QThread::msleep(static_cast<unsigned long>(QRandomGenerator::global()->bounded(MinStartDelayMs, MaxStartDelayMs)));
}

bool TMailThread::GoesOnAfter(LogInOutcome outcome) {
  // Only Failed gets a generic line here. InsecureRefused and Reported just end the pass.
  if (outcome == LogInOutcome::Failed) ReportDebug("Unable to connect to host " + HostAndPort() + ".");
  return outcome == LogInOutcome::LoggedIn;  // the other outcomes were reported with their reason
}

void TMailThread::ReportOverlookedCertificate(const std::string& problems) {
  if (problems.empty()) return;
  ReportDebug("Certificate of host " + HostAndPort() +
              " accepted although it failed verification, as the account allows: " + problems);
}

std::string TMailThread::HostAndPort() const { return Host + " on port " + std::to_string(Port); }

QList<QSslCertificate> TMailThread::ExtraAuthorities() {
  // A plain account never reads its CA files, so problems in them go unreported too.
  if (Security.mode == AccountSecurity::Plain) return {};
  CaCertificates extra = LoadCaCertificates(Security.extraCaFiles);
  for (const std::string& problem : extra.problems) ReportDebug(problem);
  return std::move(extra.certificates);
}

void TMailThread::ReportInsecure(const EMailSecurityError& refusal) {
  ReportDebug("No trusted secure connection to host " + HostAndPort() + ", not logging in !!! (" +
              DescribeException(refusal) + ")");
}

std::string TMailThread::RefusedLogInText(const std::exception& refusal) {
  return "the server refused the log-in: " + FirstLineOf(refusal) +
         "; check the user name and password (Edit on the window's Accounts page, or korvant account edit)";
}

void TMailThread::ReportLoggedIn() {
  if (LogInReport) Synchronize([this] { LogInReport(LogInResult::LoggedIn, {}); });
}

void TMailThread::ReportLogInFailure(std::exception_ptr error) {
  if (!LogInReport) return;
  // Stays Unreachable with an empty detail for a null error or for anything thrown that is not a
  // std::exception.
  LogInResult result = LogInResult::Unreachable;
  std::string detail;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const EMailInterrupted&) {
    return;
  } catch (const std::exception& e) {
    result = LogInResultOf(e);
    detail = FirstLineOf(e);
  } catch (...) {
    // not one of ours: unreachable, with nothing to say why
  }
  // Capturing by reference is sound because Synchronize waits until the callback has returned.
  Synchronize([&] { LogInReport(result, detail); });
}

// Whatever goes wrong is one report line and the pass ends: there is no password to fall
// back to, and nothing is fetched or deleted.
TMailThread::LogInOutcome TMailThread::OAuthLogIn(const std::function<void(const std::string&)>& connect,
                                                  const std::function<std::string()>& mechanism) {
  // A token is never sent over a plain connection, so the pass ends before any token is read.
  if (Security.mode == AccountSecurity::Plain) {
    ReportDebug("OAuth log-in to host " + HostAndPort() +
                " needs TLS, but the account is plain; not logging in (korvant account edit ... --security tls)");
    return LogInOutcome::Reported;
  }
  // The token endpoint's certificate is checked like the server's (problems were reported already).
  const OAuthHttp http{.extraCa = LoadCaCertificates(Security.extraCaFiles).certificates};
  OAuthAccess access(TokenFile, MakeSignInKey(Username, Host, Port), http);
  // The first round uses the stored token, which Get refreshes only near its expiry. A refusal
  // there falls through to the second round, which forces a refresh and returns in every branch.
  for (const bool refreshed : {false, true}) {
    const AccessResult token = access.Get(refreshed);
    // Revoked asks for the sign-in notice first; UsableAccessToken then reports it and ends the
    // pass.
    if (token.kind == AccessResult::Kind::Revoked) AskToSignInAgain(access, token.message);
    if (!UsableAccessToken(token)) return LogInOutcome::Reported;
    try {
      connect(token.token);
      ReportLoggedIn();
      return LogInOutcome::LoggedIn;
    } catch (const EMailSecurityError& refusal) {
      ReportLogInFailure(std::current_exception());
      ReportInsecure(refusal);
      return LogInOutcome::Reported;
    } catch (const EMailAuthRefused& refusal) {
      if (refreshed) {
        ReportLogInFailure(std::current_exception());
        ReportDebug("OAuth log-in (" + mechanism() + ") to host " + HostAndPort() + " refused !!! (" +
                    DescribeException(refusal) + ")");
        return LogInOutcome::Reported;
      }
    } catch (const EMailInterrupted&) {
      // A stop asked for by the owner propagates without a log-in report.
      throw;
    } catch (...) {
      ReportLogInFailure(std::current_exception());
      return LogInOutcome::Failed;
    }
  }
  return LogInOutcome::Failed;
}

bool TMailThread::UsableAccessToken(const AccessResult& access) {
  const std::string account = Username + " at host " + HostAndPort();
  switch (access.kind) {
    // Ready with a message means the token was refreshed but could not be stored; it is still
    // used.
    case AccessResult::Kind::Ready:
      if (!access.message.empty()) ReportDebug("OAuth account " + account + ": " + access.message);
      return true;
    case AccessResult::Kind::NotSignedIn:
      ReportDebug("OAuth account " + account +
                  " is not signed in; sign in with korvant account sign-in ID, or Sign in "
                  "in the account editor");
      return false;
    case AccessResult::Kind::Revoked:
      ReportDebug("OAuth sign-in of " + account + " is no longer valid, " + access.message +
                  "; sign in again (korvant account sign-in ID, or Sign in in the account editor)");
      return false;
    case AccessResult::Kind::Failed:
      break;
  }
  ReportDebug("OAuth account " + account + ": " + access.message + "; nothing fetched this time");
  return false;
}

void TMailThread::AskToSignInAgain(OAuthAccess& access, const std::string& reason) {
  // No notice without a callback, or when TakeNoticeDay says today's was already given or the
  // token file cannot be used.
  if (!SignInNotice || !access.TakeNoticeDay(TodayYyyymmdd())) return;
  Synchronize([this, &reason] { SignInNotice(reason); });
}

void TMailThread::ReportDebug(const std::string& text) {
  // The id is taken here: inside Synchronize the code runs on the owner's thread and would name
  // that one.
  const std::string line = DebugLog::WithThreadId(text);  // this thread's id, not the owner's
  Synchronize([this, &line] {
    // A missing Debug throws on the owner's thread; Synchronize rethrows it here, and RunFetchPass
    // ends the pass on it.
    if (!Debug) throw ECallbackUnassigned("Debug", kClassName);
    Debug(line);
  });
}

void TMailThread::HandOverMessage(std::string text) {
  bool taken = false;
  // The text is moved into Message on the owner's thread. If Message throws, Synchronize rethrows
  // that here instead of reaching the check below.
  Synchronize([this, &text, &taken] {
    if (!Message) throw ECallbackUnassigned("Message", kClassName);
    taken = Message(std::move(text));
  });
  // A false answer becomes EHandOverRefused, so the caller leaves the message on the server.
  if (!taken) throw EHandOverRefused();
}

void TMailThread::Synchronize(const std::function<void()>& call) {
  std::exception_ptr error;
  // Everything is caught on the owner's thread, so nothing escapes into its event loop; it is
  // carried back and rethrown on the calling thread.
  auto guarded = [&call, &error] {
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
  };
  // A blocking queued call into one's own thread would wait for itself for ever.
  if (QThread::currentThread() == thread()) {
    guarded();
  } else if (!QMetaObject::invokeMethod(this, guarded, Qt::BlockingQueuedConnection)) {
    throw std::runtime_error("The owner's thread cannot be reached.");
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace korvant
