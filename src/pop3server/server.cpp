#include "pop3server/server.h"

#include <QHostAddress>
#include <QTcpServer>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "pop3server/dispatch.h"
#include "pop3server/local_peer.h"
#include "pop3server/peer_socket.h"
#include "pop3server/server_certificate.h"
#include "pop3server/user_data.h"

namespace korvant {

namespace {
constexpr int kShutdownAttempts = 3;
// How long a new client may wait for a session whose client has already hung up.
constexpr std::chrono::milliseconds kEndingSessionWait{2000};
constexpr const char* kMadeRoom =
    "-ERR [SYS/TEMP] Closed to make room for a newer connection: too many were waiting to log in";
// How often a log-in waiting at the penalty gate looks whether its turn has come.
constexpr std::chrono::milliseconds kTurnPoll{50};
constexpr std::chrono::milliseconds kSummaryLookMin{50};
}  // namespace

// The listening socket; each accepted descriptor goes straight to a connection thread.
class TPop3Server::Listener : public QTcpServer {
 public:
  explicit Listener(TPop3Server& owner) : owner_(owner) {}

 protected:
  void incomingConnection(qintptr fd) override { owner_.AcceptConnection(static_cast<int>(fd)); }

 private:
  TPop3Server& owner_;
};

namespace {
std::chrono::milliseconds LimitOfEnvironment(const char* name, std::chrono::milliseconds otherwise) {
  const char* text = std::getenv(name);
  const std::optional<int32_t> ms = text ? ParseInt32(text) : std::nullopt;
  return ms && *ms > 0 ? std::chrono::milliseconds(*ms) : otherwise;
}
}  // namespace

std::chrono::milliseconds IdleLimitOfEnvironment() { return LimitOfEnvironment("KORVANT_POP3_IDLE_MS", kIdleLimit); }
std::chrono::milliseconds LoginLimitOfEnvironment() { return LimitOfEnvironment("KORVANT_POP3_LOGIN_MS", kLoginLimit); }

int ServerPortOf(const std::string& portText) { return ParseInt32(portText).value_or(kDefaultServerPort); }

std::string ListenProblemText(int port, ListenFailure failure, const std::string& detail) {
  const std::string number = std::to_string(port);
  const int suggested = port == kUnprivilegedDefaultPort ? kUnprivilegedDefaultPort + 1000 : kUnprivilegedDefaultPort;
  const std::string choose = "choose a free port from 1024 to " + std::to_string(kMaxPort) +
                             " (Settings page, Port; or `korvant config set PortEdit " + std::to_string(suggested) +
                             "`, also while KORVANT runs) and give your mail program the same port";
  std::string reason;
  switch (failure) {
    case ListenFailure::OutOfRange:
      reason = number + " is no port from " + std::to_string(kMinPort) + " to " + std::to_string(kMaxPort);
      break;
    case ListenFailure::InUse:
      reason = "port " + number + " is in use by another program (another KORVANT, or a mail server?)";
      break;
    case ListenFailure::NoPermission:
      reason = port < 1024 ? "port " + number + " is below 1024, which on Linux only root may open"
                           : "the system does not let this user open port " + number + " (" + detail + ")";
      break;
    case ListenFailure::Other: reason = "port " + number + ": " + detail; break;
  }
  return "Unable to startup the server: " + reason + ". Remedy: " + choose + ".";
}

std::string ListenProblemBrief(int port, ListenFailure failure) {
  const std::string name = "port " + std::to_string(port);
  switch (failure) {
    case ListenFailure::OutOfRange: return "no port " + std::to_string(port);
    case ListenFailure::InUse: return name + " in use";
    case ListenFailure::NoPermission: return name + " not allowed";
    case ListenFailure::Other: break;
  }
  return name + " failed";
}

TPop3Server::TPop3Server(ServerEnvironment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      listener_(std::make_unique<Listener>(*this)),
      penalties_(environment_.penaltyTimes),
      summary_(environment_.logSummaryWindow) {
  retryTimer_.setSingleShot(true);
  retryTimer_.setInterval(kRetryIntervalMs);
  connect(&retryTimer_, &QTimer::timeout, this, [this] { RetryTimerEvent(); });
  // A window's summary waits for the next look at most a sixth of a window.
  if (environment_.logSummaryWindow.count() > 0) {
    summaryTimer_.setInterval(std::max<std::chrono::milliseconds>(environment_.logSummaryWindow / 6, kSummaryLookMin));
    connect(&summaryTimer_, &QTimer::timeout, this, [this] { LogDueSummaries(); });
    summaryTimer_.start();
  }
}

TPop3Server::~TPop3Server() {
  retryTimer_.stop();
  summaryTimer_.stop();
  listener_->close();
  EndAllSessions();
  LogRestOfSummaries();
}

void TPop3Server::Log(const std::string& text) const {
  if (environment_.log) environment_.log(text);
}

void TPop3Server::LogSummarised(LogSummary::Cause cause, std::string text) {
  for (const std::string& line : summary_.Add(cause, std::move(text))) Log(line);
}

void TPop3Server::LogDueSummaries() {
  for (const std::string& line : summary_.Due()) Log(line);
}

// Once the sessions have ended, so nothing is counted after its count was written.
void TPop3Server::LogRestOfSummaries() {
  for (const std::string& line : summary_.Rest()) Log(line);
}

void TPop3Server::SetStatus(const char* status) {
  if (status_ == status) return;
  status_ = status;
  emit StatusChanged();
}

// Said once per problem: the retry every 25 s would otherwise repeat it all day.
void TPop3Server::SetListenProblem(std::string problem, std::string brief) {
  if (problem == listenProblem_) return;
  listenProblem_ = std::move(problem);
  listenBrief_ = std::move(brief);
  if (!listenProblem_.empty()) {
    if (environment_.listenProblem) environment_.listenProblem(listenProblem_);
    else Log(listenProblem_);
  }
  emit StatusChanged();
}

bool TPop3Server::IsListening() const { return listener_->isListening(); }

// Read at every start, so a certificate the user has put in place counts from the next one.
void TPop3Server::LoadTls() {
  ServerTls loaded = LoadServerTls(CertificateFiles::In(environment_.programFolder));
  const bool hadTls = tls_ != nullptr;
  tls_ = loaded.configuration ? std::make_shared<const QSslConfiguration>(*loaded.configuration) : nullptr;
  if (!tls_ && (hadTls || tlsProblem_ != loaded.problem))
    Log("The local server offers no STLS: " + loaded.problem);
  tlsProblem_ = loaded.problem;
}

void TPop3Server::StartServer(int port) {
  retryTimer_.stop();
  if (IsListening()) ShutdownServer();
  LoadTls();
  // QTcpServer takes a 16-bit port and reads 0 as "any": keep to the ports a user may enter.
  const bool usable = port >= kMinPort && port <= kMaxPort;
  if (usable && listener_->listen(QHostAddress(QHostAddress::AnyIPv4), static_cast<quint16>(port))) {
    Log("POP3-server started on port " + std::to_string(port));
    AdviseTls();
    SetListenProblem({});
    lasting_ = false;
  } else {
    ListenFailure failure = ListenFailure::OutOfRange;
    if (usable) {
      switch (listener_->serverError()) {
        case QAbstractSocket::AddressInUseError: failure = ListenFailure::InUse; break;
        case QAbstractSocket::SocketAccessError: failure = ListenFailure::NoPermission; break;
        default: failure = ListenFailure::Other;
      }
    }
    lasting_ = failure == ListenFailure::NoPermission || failure == ListenFailure::OutOfRange;
    SetListenProblem(ListenProblemText(port, failure, listener_->errorString().toStdString()),
                     korvant::ListenProblemBrief(port, failure));
  }
  if (IsListening()) {
    SetStatus(kServerActive);
  } else {
    SetStatus(kServerClosed);
    retryTimer_.start();
  }
}

const char* const kTlsAdviceLogLine =
    "Clients on other computers may log in without TLS, so their passwords cross the network in the clear. Once "
    "their mail programs use STLS, tick \"Log-ins through network need TLS\" (or: korvant config set "
    "RequireTlsFromNetwork 1).";

// Said once per run: data folders from before the setting existed keep it off, so that
// mail programs on other computers go on working after an upgrade.
void TPop3Server::AdviseTls() {
  const Settings settings = environment_.settings ? environment_.settings() : Settings{};
  if (tlsAdvised_ || settings.RequireTlsFromNetwork) return;
  tlsAdvised_ = true;
  Log(kTlsAdviceLogLine);
}

void TPop3Server::RetryTimerEvent() {
  retryTimer_.stop();
  const Settings settings = environment_.settings ? environment_.settings() : Settings{};
  StartServer(ServerPortOf(settings.PortEdit));
}

void TPop3Server::ShutdownServer() {
  if (!IsListening()) {
    EndAllSessions();
    LogRestOfSummaries();
    SetStatus(kServerClosed);
    return;
  }
  SetStatus(kServerActive);
  for (int attempt = 1; attempt <= kShutdownAttempts; ++attempt) {
    try {
      listener_->close();
      EndAllSessions();
      break;
    } catch (const std::exception&) {
      Log("Unable to shut down the server...");
    }
  }
  LogRestOfSummaries();
  SetStatus(kServerClosed);
}

size_t TPop3Server::ConnectionThreadCount() {
  ReapFinishedConnections();
  std::lock_guard lock(connectionsMutex_);
  return connections_.size();
}

void TPop3Server::AcceptConnection(int fd) {
  ReapFinishedConnections();
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  connection->tls = tls_;
  Connection& started = *connection;
  std::lock_guard lock(connectionsMutex_);
  connections_.push_back(std::move(connection));
  try {
    started.thread = std::thread([this, &started] { RunConnection(started); });
  } catch (const std::system_error&) {
    // No thread to serve it: close at once, as a refused connection is closed.
    ::close(fd);
    connections_.pop_back();
  }
}

void TPop3Server::EndAllSessions() {
  std::vector<std::unique_ptr<Connection>> ending;
  {
    std::lock_guard lock(connectionsMutex_);
    for (auto& connection : connections_) {
      if (connection->fd >= 0) PeerSocket::Interrupt(connection->fd);
    }
    ending.swap(connections_);
  }
  for (auto& connection : ending) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

void TPop3Server::ReapFinishedConnections() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(connectionsMutex_);
    auto keep = connections_.begin();
    for (auto& connection : connections_) {
      if (connection->finished) finished.push_back(std::move(connection));
      else *keep++ = std::move(connection);
    }
    connections_.erase(keep, connections_.end());
  }
  for (auto& connection : finished) connection->thread.join();
}

// --- On the connection's thread -------------------------------------------------------

// What the session loop keeps between turns.
struct TPop3Server::Turn {
  using Clock = std::chrono::steady_clock;
  std::string client;  // as log lines name it
  Clock::time_point greeted = Clock::now();
  Clock::time_point lastCommand = greeted;
  int badCommands = 0;  // answered "-ERR" before the log-in
  std::shared_ptr<const QSslConfiguration> tls;  // what STLS negotiates with
  const std::atomic<bool>* madeRoom = nullptr;   // closed for a newcomer: nothing more is sent
};

void TPop3Server::RunConnection(Connection& connection) {
  PeerSocket socket(connection.fd);
  connection.peer = socket.PeerAddress();
  // Looked up while the client is surely connected: a row is only found for an open socket.
  if (IsLoopbackAddress(connection.peer)) connection.localUser = ClientSocketOwner(connection.fd);
  connection.shown = ClientText(connection.peer, connection.localUser);
  connection.penaltyGroup = PenaltyGroupOf(connection.peer, connection.localUser);
  std::unique_ptr<TUserData> data = POP3ServerConnect(connection, socket);
  if (data) {
    socket.SetStallLimit(static_cast<int>(environment_.idleLimit.count()));
    const SessionServices services = ServicesFor(connection, socket);
    Session session{*data, services};
    Turn turn;
    turn.client = connection.shown;
    turn.tls = connection.tls;
    turn.madeRoom = &connection.madeRoom;
    while (POP3ServerExecute(socket, session, turn)) {
    }
    POP3ServerDisconnect(connection, std::move(data));
    if (connection.madeRoom) socket.WriteLine(kMadeRoom);  // its reading side is shut; a word is still sent
  }
  CloseConnection(connection);
  connection.finished = true;
  QMetaObject::invokeMethod(this, [this] { ReapFinishedConnections(); }, Qt::QueuedConnection);
}

namespace {
// The default password is known to everyone who can read the manual.
bool UsesDefaultPassword(const Settings& settings) {
  static const std::string kDefaultPassword = Settings{}.PasswordEdit;
  return settings.PasswordEdit == kDefaultPassword;
}

std::string SecondsText(std::chrono::milliseconds duration) {
  const auto tenths = (duration.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// A user name as a client sent it, safe for one log line.
std::string Printable(const std::string& text) {
  constexpr size_t kLongest = 64;
  std::string shown;
  for (char c : text.substr(0, kLongest)) shown += (static_cast<unsigned char>(c) < 0x20 || c == '"') ? '?' : c;
  return text.size() > kLongest ? shown + "..." : shown;
}

constexpr const char* kTooManyWaiting = "-ERR [SYS/TEMP] Too many connections are waiting to log in";
constexpr const char* kLoginTimeOut = "-ERR No log-in in time; goodbye";
}  // namespace

std::unique_ptr<TUserData> TPop3Server::POP3ServerConnect(Connection& connection, PeerSocket& socket) {
  const std::string& peer = connection.peer;
  const Settings settings = environment_.settings ? environment_.settings() : Settings{};
  const DoorVerdict verdict = JudgeAddress(peer, settings.AllowExternalConnection, UsesDefaultPassword(settings),
                                           connection.localUser == OwnUser());
  if (verdict != DoorVerdict::Admitted) {
    LogSummarised(LogSummary::Cause::Refused, RefusalLogLine(verdict, connection.shown));
    return nullptr;  // closed without a word
  }
  if (MaildropBusy()) {
    LogSummarised(LogSummary::Cause::MaildropBusy, kMaildropBusyLogLine);
    socket.WriteLine(kMaildropInUse);  // RFC 2449: the client can tell a busy maildrop from a failure
    return nullptr;
  }
  // Shutting the reading side ends the connection's next read or penalty wait; its
  // thread then tells the client why.
  const WaitingRoom::Admission admission =
      waitingRoom_.Enter(&connection, connection.penaltyGroup, connection.shown, [&connection] {
        connection.madeRoom = true;
        ::shutdown(connection.fd, SHUT_RD);
      });
  if (!admission.entered) {
    LogSummarised(LogSummary::Cause::TurnedAway, "Too many connections from " + connection.shown +
                                                     " or in all wait to log in; one more was turned away.");
    socket.WriteLine(kTooManyWaiting);
    return nullptr;
  }
  if (!admission.madeRoomOf.empty()) {
    LogSummarised(LogSummary::Cause::MadeRoom, "Too many connections wait to log in: a waiting one from " +
                                                   admission.madeRoomOf + " was closed to make room for one from " +
                                                   connection.shown + ".");
  }
  auto data = std::make_unique<TUserData>(environment_.programFolder);
  socket.WriteLine(kGreeting);  // a peer already gone is noticed by the first read
  return data;
}

SessionServices TPop3Server::ServicesFor(Connection& connection, PeerSocket& socket) {
  SessionServices services;
  services.settings = environment_.settings;
  services.log = environment_.log;
  services.wait = [&socket](int32_t ms) { socket.WaitUnlessClosed(ms); };
  services.loginFailed = [this, &connection](LoginFailure why, const std::string& user) {
    return LoginFailed(connection, why, user);
  };
  services.awaitLoginTurn = [this, &connection, &socket] { return AwaitLoginTurn(connection, socket); };
  services.userSent = [this, &connection] { waitingRoom_.UserSent(&connection); };
  services.takeMaildrop = [this, &connection] { return TakeMaildrop(connection); };
  services.tlsOffered = connection.tls != nullptr;
  services.fromNetwork = environment_.isNetworkAddress && environment_.isNetworkAddress(connection.peer);
  return services;
}

bool TPop3Server::POP3ServerExecute(PeerSocket& socket, Session& session, Turn& turn) {
  using Clock = std::chrono::steady_clock;
  if (!CheckLimits(socket, session, turn)) return false;
  auto left = turn.lastCommand + environment_.idleLimit - Clock::now();
  if (session.data.GetState() == SessionState::Authorization)
    left = std::min(left, turn.greeted + environment_.loginLimit - Clock::now());
  const auto leftMs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  std::string line;
  TurnOutcome outcome;
  const bool beforeLogIn = session.data.GetState() == SessionState::Authorization;
  switch (socket.ReadLine(line, static_cast<int>(std::min<int64_t>(PeerSocket::kReadTimeoutMs, leftMs)))) {
    case PeerSocket::ReadStatus::Closed: return false;
    case PeerSocket::ReadStatus::TimedOut: return true;
    case PeerSocket::ReadStatus::TooLong: outcome = DispatchOverlongLine(session); break;
    case PeerSocket::ReadStatus::Line:
      if (line.empty()) return true;
      turn.lastCommand = Clock::now();
      // Commands a broken connection left behind must not run: the client never saw
      // the replies before them (a DELE and QUIT after an unfinished RETR).
      if (socket.ConnectionBroken()) {
        Log("Connection from " + turn.client + " was reset; the session ended, its remaining commands not carried out.");
        return false;
      }
      try {
        outcome = DispatchCommand(session, line);
      } catch (...) {
        return true;  // the command failed: no reply, the session goes on
      }
      break;
  }
  if (outcome.closeConnection || (turn.madeRoom && *turn.madeRoom)) return false;
  if (!outcome.reply) return true;
  if (beforeLogIn) CountBadCommand(session, turn, *outcome.reply);
  return SendReply(socket, *outcome.reply, turn.client) && AfterSending(socket, session, *outcome.reply, turn);
}

// The idle limit ends any session; the log-in limit one that has not logged in, whatever
// it sent meanwhile.
bool TPop3Server::CheckLimits(PeerSocket& socket, const Session& session, const Turn& turn) {
  const auto now = std::chrono::steady_clock::now();
  if (session.data.GetState() == SessionState::Authorization && now - turn.greeted >= environment_.loginLimit) {
    LogSummarised(LogSummary::Cause::LogInTimeOut, "Connection from " + turn.client + " closed: no log-in within " +
                                                       DurationText(environment_.loginLimit) + " of the greeting.");
    socket.WriteLine(kLoginTimeOut);
    return false;
  }
  if (now - turn.lastCommand < environment_.idleLimit) return true;
  const bool marksDropped = session.data.GetState() == SessionState::Transaction;
  Log("POP3 session of " + turn.client + " ended after " + DurationText(environment_.idleLimit) +
      " without a command" + (marksDropped ? "; messages marked for deletion were kept." : "."));
  return false;
}

// A client that cannot log in may try a few things (probing for extensions, a mistyped
// password), not keep trying.
void TPop3Server::CountBadCommand(const Session& session, Turn& turn, Reply& reply) {
  if (!reply.text.starts_with("-ERR") || reply.after != AfterReply::Continue) return;
  if (session.data.GetState() != SessionState::Authorization) return;
  if (++turn.badCommands < kMaxBadCommands) return;
  LogSummarised(LogSummary::Cause::RefusedCommands, "Connection from " + turn.client + " closed after " +
                                                        std::to_string(kMaxBadCommands) +
                                                        " refused commands before logging in.");
  reply.after = AfterReply::Close;
}

// A reply that could not be sent ends the session at once: the commands the client sent
// after it must not run (no deletion for a message it never received).
bool TPop3Server::SendReply(PeerSocket& socket, Reply& reply, const std::string& client) {
  MessageBody::Sent sent = socket.WriteLine(reply.text) ? MessageBody::Sent::All : MessageBody::Sent::WriteFailed;
  if (sent == MessageBody::Sent::All && reply.body)
    sent = reply.body->SendTo([&socket](std::string_view bytes) { return socket.Write(bytes); });
  switch (sent) {
    case MessageBody::Sent::All: return true;
    case MessageBody::Sent::WriteFailed:
      Log("Unable to send a reply to " + client + "; the session ended, its remaining commands not carried out.");
      return false;
    case MessageBody::Sent::ReadFailed:
      // The message is cut short: closing without the final "." tells the client so.
      Log("Unable to read a message file while sending it to " + client + "; the session ended.");
      return false;
  }
  return false;
}

bool TPop3Server::AfterSending(PeerSocket& socket, Session& session, const Reply& reply, const Turn& turn) {
  switch (reply.after) {
    case AfterReply::Continue: return true;
    case AfterReply::Close: return false;
    case AfterReply::StartTls: break;
  }
  if (!turn.tls || !socket.StartTls(*turn.tls, kTlsHandshakeMs)) {
    Log("TLS negotiation with " + turn.client + " failed: " + socket.TlsError());
    return false;
  }
  session.data.Secured = true;
  return true;
}

// A client that hangs up and reconnects at once (as clients do after an unknown CAPA)
// would otherwise race its own old session: while that session's peer has already
// left, the new connection waits for it to end instead of being turned away.
bool TPop3Server::MaildropBusy() {
  if (maildrop_.IsFree()) return false;
  return !HolderPeerHasLeft() || !maildrop_.WaitUntilFree(kEndingSessionWait);
}

bool TPop3Server::TakeMaildrop(Connection& connection) {
  // The password was right: whatever follows, this address's guessing has ended.
  penalties_.Succeeded(connection.penaltyGroup);
  FinishTicket(connection);
  if (!maildrop_.TryTake(&connection)) {
    const bool freed = HolderPeerHasLeft() && maildrop_.WaitUntilFree(kEndingSessionWait);
    if (!freed || !maildrop_.TryTake(&connection)) {
      Log(kMaildropBusyLogLine);
      return false;
    }
  }
  waitingRoom_.Leave(&connection);
  return true;
}

// The password is checked only at this address's turn (LoginPenalties); a client that
// leaves, or is closed to make room, before it comes has nothing checked.
bool TPop3Server::AwaitLoginTurn(Connection& connection, PeerSocket& socket) {
  waitingRoom_.CredentialsSent(&connection);
  FinishTicket(connection);
  connection.ticket = penalties_.Arrive(connection.penaltyGroup, LoginPenalties::Clock::now(), connection.failedBefore);
  for (;;) {
    const LoginPenalties::Turn turn = penalties_.TakeTurn(*connection.ticket);
    if (turn.check) break;
    if (!socket.WaitUnlessClosed(static_cast<int>(std::min(turn.wait, kTurnPoll).count()))) {
      FinishTicket(connection);
      return false;
    }
  }
  if (waitingRoom_.BeginCheck(&connection)) return true;
  FinishTicket(connection);
  return false;
}

void TPop3Server::FinishTicket(Connection& connection) {
  if (connection.ticket) penalties_.Finish(*connection.ticket);
  connection.ticket.reset();
}

bool TPop3Server::HolderPeerHasLeft() {
  const void* holder = maildrop_.Holder();
  if (holder == nullptr) return true;  // released meanwhile
  std::lock_guard lock(connectionsMutex_);
  // Looked up, not dereferenced: the holder may have been reaped since.
  for (const auto& connection : connections_) {
    if (connection.get() == holder) return connection->fd < 0 || PeerSocket::PeerHasLeft(connection->fd);
  }
  return true;
}

std::chrono::milliseconds TPop3Server::LoginFailed(Connection& connection, LoginFailure why, const std::string& user) {
  const LoginPenalties::Failure failure = penalties_.Failed(connection.penaltyGroup);
  connection.failedBefore = true;
  FinishTicket(connection);
  waitingRoom_.CheckFailed(&connection);
  if (why != LoginFailure::EmptyUsername) {
    LogSummarised(LogSummary::Cause::FailedLogIn,
                  "Failed log-in from " + connection.shown + " as \"" + Printable(user) + "\"" +
                      (why == LoginFailure::EmptyPassword ? " without a password" : "") + " (failure " +
                      std::to_string(failure.count) + " from this client); answered after " +
                      SecondsText(failure.delay) + ".");
  }
  return failure.delay;
}

void TPop3Server::POP3ServerDisconnect(Connection& connection, std::unique_ptr<TUserData> data) {
  maildrop_.Release(&connection);
  waitingRoom_.Leave(&connection);
  FinishTicket(connection);
  try {
    data.reset();
  } catch (...) {
    Log("Exception raised during POP3 server disconnect.");
  }
}

void TPop3Server::CloseConnection(Connection& connection) {
  std::lock_guard lock(connectionsMutex_);  // EndAllSessions must never shut down a reused descriptor
  if (::close(connection.fd) != 0) Log("Unable to disconnect connection from " + connection.shown + "...");
  connection.fd = -1;
}

}  // namespace korvant
