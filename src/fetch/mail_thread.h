// What every thread that talks to one remote mailbox shares, whatever the protocol: the
// account it serves, report lines and hand-overs run on the owner's thread while the
// thread waits, the certificate authorities of the pass, and the OAuth log-in (a token
// from the token file, refreshed once when the server refuses it).
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QThread>

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "fetch/mail_connection.h"

namespace korvant {

struct AccessResult;
class OAuthAccess;

// The owner's Message callback returned false: it did not take the message.
class EHandOverRefused : public std::runtime_error {
 public:
  EHandOverRefused() : std::runtime_error("The message was neither filtered nor stored.") {}
};

class TMailThread : public QThread {
  Q_OBJECT

 public:
  using DebugCallback = std::function<void(const std::string& text)>;
  // Returns true when the message is safe with the owner; false or a throw keeps it on the
  // server. The text is handed over, not copied: a message is held once.
  using MessageCallback = std::function<bool(std::string text)>;

  static constexpr int kConnectTimeoutMs = 60000;

  // Created suspended: fill the fields, then start(). The callbacks run on the thread
  // that created the object (it must run an event loop) while this thread waits.
  explicit TMailThread(QObject* parent = nullptr);
  ~TMailThread() override;

  std::string Username;
  std::string Password;
  std::string Host;  // exactly as entered for the account; also named in the receipt header
  int32_t Port = 110;
  // Plain, STARTTLS or TLS, which certificates count as trusted, and how to log in.
  ConnectionSecurity Security;
  DebugCallback Debug;
  MessageCallback Message;
  // OAuth accounts: where their tokens are kept, and who is told (on the owner's thread)
  // that the user must sign in again; `reason` never holds a token.
  std::string TokenFile;
  std::function<void(const std::string& reason)> SignInNotice;
  // Told (on the owner's thread) how each log-in ended, with the server's answer or the error
  // when it failed; the window's accounts grid shows it. May stay empty.
  std::function<void(LogInResult result, const std::string& detail)> LogInReport;

  // Deletes the object once the thread has finished (set before start()).
  bool FreeOnTerminate = true;
  int ConnectTimeoutMs = kConnectTimeoutMs;
  // A server that leaves the client waiting longer than this for one reply line is given up.
  int ReadTimeoutMs = 120000;
  // An IMAP message text arriving slower than this is given up, with the session.
  MinimumRate LiteralRate;
  // A fetch pass waits a random time in [first, second) ms before connecting, so accounts
  // due in the same second do not connect at the same instant.
  int MinStartDelayMs = 100;
  int MaxStartDelayMs = 500;

  // The receipt lines the handed-over text starts with; the message's lines (CR LF) and a
  // final "." line follow them. Receive a message straight behind them, so it is held once.
  static std::string ReceiptLines(const std::string& host);
  // The same for a message received whole (an IMAP literal): the receipt lines, the message
  // with its line breaks made CR LF, and the final "." line.
  static std::string ReceivedText(const std::string& host, std::string_view message);

 protected:
  enum class LogInOutcome { LoggedIn, Failed, InsecureRefused, Reported };

  // The extra certificate authorities for this pass (read afresh, so a renewed file counts
  // at once); a file that adds nothing is reported. None for a plain account.
  QList<QSslCertificate> ExtraAuthorities();
  // `connect(token)` opens the connection and logs in with the access token; it throws
  // EMailAuthRefused for a refused token, which is then refreshed once. `mechanism()` names
  // the SASL mechanism of the last attempt for the report.
  LogInOutcome OAuthLogIn(const std::function<void(const std::string& token)>& connect,
                          const std::function<std::string()>& mechanism);
  // The report line of a refused protected connection.
  void ReportInsecure(const EMailSecurityError& refusal);
  // What the report line of a refused log-in says: the server's answer and the remedy.
  static std::string RefusedLogInText(const std::exception& refusal);
  // LogInReport: a log-in that worked, or the error that ended one (a stop asked for by the
  // owner is no result).
  void ReportLoggedIn();
  void ReportLogInFailure(std::exception_ptr error);

  // What every fetch pass shares, whatever the protocol: the thread's body at low priority
  // (nothing escapes it: there is nobody left to tell), the random start delay, whether the
  // pass goes on after its log-in (what went wrong is reported), and the line that names a
  // certificate accepted only because the account allows it.
  void RunFetchPass(const std::function<void()>& pass);
  void WaitStartDelay() const;
  bool GoesOnAfter(LogInOutcome outcome);
  void ReportOverlookedCertificate(const std::string& problems);
  std::string HostAndPort() const;
  void ReportDebug(const std::string& text);
  void HandOverMessage(std::string text);
  // Runs `call` on the owner's thread and waits for it; its exception is raised here.
  void Synchronize(const std::function<void()>& call);

 private:
  bool UsableAccessToken(const AccessResult& access);
  void AskToSignInAgain(OAuthAccess& access, const std::string& reason);
};

}  // namespace korvant
