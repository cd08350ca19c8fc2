// The local POP3 server: listens on all IPv4 addresses at the configured port and runs
// one thread per connection. Clients the door lets in may wait at the log-in together;
// one authenticated session at a time reads the maildrop.
#pragma once

#include <QObject>
#include <QSslConfiguration>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pop3server/admission.h"
#include "pop3server/commands.h"
#include "pop3server/log_summary.h"
#include "store/settings.h"

namespace korvant {

class PeerSocket;
class TUserData;

inline constexpr const char* kServerActive = "Server: ACTIVE";
inline constexpr const char* kServerClosed = "Server: CLOSED";
inline constexpr const char* kGreeting = "+OK KORVANT v2.35 ready";
inline constexpr int kDefaultServerPort = 110;
inline constexpr int kRetryIntervalMs = 25000;
// RFC 1939 allows ending a session after at least ten minutes without a command.
inline constexpr std::chrono::milliseconds kIdleLimit = std::chrono::minutes(10);
// A connection must log in this soon after its greeting, whatever it sends meanwhile.
inline constexpr std::chrono::milliseconds kLoginLimit = std::chrono::seconds(60);
// Before the log-in, this many answers "-ERR" end the connection.
inline constexpr int kMaxBadCommands = 5;
inline constexpr int kTlsHandshakeMs = 30000;

// The idle limit of the running program: kIdleLimit, unless the environment variable
// KORVANT_POP3_IDLE_MS names another (so tests need not wait ten minutes).
std::chrono::milliseconds IdleLimitOfEnvironment();
// The same for the log-in limit: KORVANT_POP3_LOGIN_MS.
std::chrono::milliseconds LoginLimitOfEnvironment();

// What the server needs from its owner. Both functions are called from connection threads
// and must be safe there.
struct ServerEnvironment {
  std::string programFolder;                       // ends with a path separator
  std::function<Settings()> settings;              // a consistent snapshot
  std::function<void(const std::string&)> log;     // DebugLog
  // A session without a command for this long ends (no deletions are carried out), and
  // so does a write the client takes nothing of for this long.
  std::chrono::milliseconds idleLimit = IdleLimitOfEnvironment();
  std::chrono::milliseconds loginLimit = LoginLimitOfEnvironment();
  // Where a user must hear that the server cannot listen (the daemon: stderr, so the journal
  // has it). The text names the reason and the remedy; the owner logs it too. Unset: the
  // server only logs it. Main thread.
  std::function<void(const std::string&)> listenProblem;
  // The waits after failed log-ins (tests shorten them).
  PenaltyTimes penaltyTimes;
  // Lines outsiders cause at will are written once per cause in this time, the rest
  // counted (LogSummary); zero writes each.
  std::chrono::milliseconds logSummaryWindow = LogSummary::kWindow;
  // Whether a client's address lies beyond this computer, so that its password would
  // cross a network. Tests, which can only use loopback, make some loopback addresses
  // count as network with it; the program keeps the default.
  std::function<bool(const std::string&)> isNetworkAddress = [](const std::string& address) {
    return !IsLoopbackAddress(address);
  };
};

// The one line at start that advises requiring TLS while it is not required.
extern const char* const kTlsAdviceLogLine;

// The port a text names: its number, or 110 when it holds none.
int ServerPortOf(const std::string& portText);

// Why nothing listens on `port`, and what to do about it, in one line.
enum class ListenFailure { OutOfRange, InUse, NoPermission, Other };
std::string ListenProblemText(int port, ListenFailure failure, const std::string& detail);
// The reason in a few words, for a status line: "port 110 in use".
std::string ListenProblemBrief(int port, ListenFailure failure);

class TPop3Server : public QObject {
  Q_OBJECT

 public:
  explicit TPop3Server(ServerEnvironment environment, QObject* parent = nullptr);
  ~TPop3Server() override;

  // Stops the retry timer, ends a running server and listens on `port` (1..4096).
  // A port that cannot be used starts the retry timer.
  void StartServer(int port);
  // Stops listening and ends every session, waiting for their threads.
  void ShutdownServer();
  // The retry: StartServer with the port of the settings.
  void RetryTimerEvent();

  bool IsListening() const;
  const std::string& StatusText() const { return status_; }
  // Why the last start failed (ListenProblemText); empty while listening or never started.
  const std::string& ListenProblem() const { return listenProblem_; }
  const std::string& ListenProblemBrief() const { return listenBrief_; }
  // True when the last start failed in a way no retry mends (no permission, no such port);
  // a port in use may be given up by its holder at any moment.
  bool ListenProblemIsLasting() const { return lasting_; }
  QTimer& RetryTimer() { return retryTimer_; }
  bool IsMaildropFree() const { return maildrop_.IsFree(); }
  // Whether STLS is offered (the certificate files could be read at the last start).
  bool OffersTls() const { return tls_ != nullptr; }
  // Connection threads not yet reaped (for tests).
  size_t ConnectionThreadCount();

 signals:
  void StatusChanged();

 private:
  class Listener;
  struct Connection {
    int fd = -1;
    std::atomic<bool> finished{false};
    std::thread thread;
    std::string peer;
    std::optional<uint32_t> localUser;  // a loopback client's Unix user, when found
    std::string shown;                  // how log lines name the client (ClientText)
    std::string penaltyGroup;
    std::optional<uint64_t> ticket;      // at the penalty gate, its password not yet judged
    bool failedBefore = false;           // a password of this connection was refused
    std::atomic<bool> madeRoom{false};   // closed by the waiting room for a newcomer
    std::shared_ptr<const QSslConfiguration> tls;  // as the server had it when the client came
  };

  void LoadTls();
  void AcceptConnection(int fd);
  void RunConnection(Connection& connection);
  std::unique_ptr<TUserData> POP3ServerConnect(Connection& connection, PeerSocket& socket);
  bool MaildropBusy();
  bool TakeMaildrop(Connection& connection);
  bool HolderPeerHasLeft();
  std::chrono::milliseconds LoginFailed(Connection& connection, LoginFailure why, const std::string& user);
  bool AwaitLoginTurn(Connection& connection, PeerSocket& socket);
  void FinishTicket(Connection& connection);
  void AdviseTls();
  SessionServices ServicesFor(Connection& connection, PeerSocket& socket);
  struct Turn;
  bool POP3ServerExecute(PeerSocket& socket, Session& session, Turn& turn);
  bool CheckLimits(PeerSocket& socket, const Session& session, const Turn& turn);
  void CountBadCommand(const Session& session, Turn& turn, Reply& reply);
  bool SendReply(PeerSocket& socket, Reply& reply, const std::string& client);
  bool AfterSending(PeerSocket& socket, Session& session, const Reply& reply, const Turn& turn);
  void POP3ServerDisconnect(Connection& connection, std::unique_ptr<TUserData> data);
  void CloseConnection(Connection& connection);
  void EndAllSessions();
  void ReapFinishedConnections();
  void SetStatus(const char* status);
  void SetListenProblem(std::string problem, std::string brief = {});
  void Log(const std::string& text) const;
  // Lines of the kind anyone who can connect causes at will: at most one per cause a window.
  void LogSummarised(LogSummary::Cause cause, std::string text);
  void LogDueSummaries();
  void LogRestOfSummaries();

  ServerEnvironment environment_;
  std::unique_ptr<Listener> listener_;
  MaildropLock maildrop_;
  WaitingRoom waitingRoom_;
  LoginPenalties penalties_;
  LogSummary summary_;
  QTimer summaryTimer_;
  bool tlsAdvised_ = false;
  std::shared_ptr<const QSslConfiguration> tls_;  // none: STLS is not offered
  std::string tlsProblem_;
  std::string status_ = kServerClosed;
  std::string listenProblem_;
  std::string listenBrief_;
  bool lasting_ = false;
  QTimer retryTimer_;

  std::mutex connectionsMutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace korvant
