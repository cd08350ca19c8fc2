#include "pop3server/server.h"

#include <QHostAddress>
#include <QTcpServer>

#include <unistd.h>

#include <cstdlib>

#include "pop3server/dispatch.h"
#include "pop3server/peer_socket.h"
#include "pop3server/user_data.h"

namespace korvant {

namespace {
constexpr int kShutdownAttempts = 3;
// How long a new client may wait for a session whose client has already hung up.
constexpr std::chrono::milliseconds kEndingSessionWait{2000};
}

// The listening socket; each accepted descriptor goes straight to a connection thread.
class TPop3Server::Listener : public QTcpServer {
 public:
  explicit Listener(TPop3Server& owner) : owner_(owner) {}

 protected:
  void incomingConnection(qintptr fd) override { owner_.AcceptConnection(static_cast<int>(fd)); }

 private:
  TPop3Server& owner_;
};

std::chrono::milliseconds IdleLimitOfEnvironment() {
  const char* text = std::getenv("KORVANT_POP3_IDLE_MS");
  const std::optional<int32_t> ms = text ? ParseInt32(text) : std::nullopt;
  return ms && *ms > 0 ? std::chrono::milliseconds(*ms) : kIdleLimit;
}

int ServerPortOf(const std::string& portText) { return ParseInt32(portText).value_or(kDefaultServerPort); }

TPop3Server::TPop3Server(ServerEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), listener_(std::make_unique<Listener>(*this)) {
  retryTimer_.setSingleShot(true);
  retryTimer_.setInterval(kRetryIntervalMs);
  connect(&retryTimer_, &QTimer::timeout, this, [this] { RetryTimerEvent(); });
}

TPop3Server::~TPop3Server() {
  retryTimer_.stop();
  listener_->close();
  EndAllSessions();
}

void TPop3Server::Log(const std::string& text) const {
  if (environment_.log) environment_.log(text);
}

void TPop3Server::SetStatus(const char* status) {
  if (status_ == status) return;
  status_ = status;
  emit StatusChanged();
}

bool TPop3Server::IsListening() const { return listener_->isListening(); }

void TPop3Server::StartServer(int port) {
  retryTimer_.stop();
  if (IsListening()) ShutdownServer();
  // QTcpServer takes a 16-bit port and reads 0 as "any": keep to the ports a user may enter.
  const bool usable = port >= kMinPort && port <= kMaxPort;
  if (usable && listener_->listen(QHostAddress(QHostAddress::AnyIPv4), static_cast<quint16>(port))) {
    Log("POP3-server started on port " + std::to_string(port));
  } else {
    Log("Unable to startup the server...");
  }
  if (IsListening()) {
    SetStatus(kServerActive);
  } else {
    SetStatus(kServerClosed);
    retryTimer_.start();
  }
}

void TPop3Server::RetryTimerEvent() {
  retryTimer_.stop();
  const Settings settings = environment_.settings ? environment_.settings() : Settings{};
  StartServer(ServerPortOf(settings.PortEdit));
}

void TPop3Server::ShutdownServer() {
  if (!IsListening()) {
    EndAllSessions();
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
  std::string peer;
  std::chrono::steady_clock::time_point lastCommand = std::chrono::steady_clock::now();
};

void TPop3Server::RunConnection(Connection& connection) {
  PeerSocket socket(connection.fd);
  const std::string peer = socket.PeerAddress();
  std::unique_ptr<TUserData> data = POP3ServerConnect(connection, socket, peer);
  if (data) {
    socket.SetStallLimit(static_cast<int>(environment_.idleLimit.count()));
    SessionServices services{environment_.settings, environment_.log,
                             [&socket](int32_t ms) { socket.WaitUnlessClosed(ms); }};
    Session session{*data, services};
    Turn turn{peer};
    while (POP3ServerExecute(socket, session, turn)) {
    }
    POP3ServerDisconnect(std::move(data));
  }
  CloseConnection(connection, peer);
  connection.finished = true;
  QMetaObject::invokeMethod(this, [this] { ReapFinishedConnections(); }, Qt::QueuedConnection);
}

namespace {
// The default password is known to everyone who can read the manual.
bool UsesDefaultPassword(const Settings& settings) {
  static const std::string kDefaultPassword = Settings{}.PasswordEdit;
  return settings.PasswordEdit == kDefaultPassword;
}

std::string DurationText(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + " minutes";
  return std::to_string(ms) + " ms";
}

constexpr const char* kDefaultPasswordRefusal =
    "The local password is still the built-in default, so only this computer and private networks may "
    "connect. Set a password of your own (Settings page, or: korvant config set PasswordEdit -) and "
    "\"Allow connecting through network\" admits other addresses again.";
}  // namespace

std::unique_ptr<TUserData> TPop3Server::POP3ServerConnect(Connection& connection, PeerSocket& socket,
                                                          const std::string& peer) {
  const Settings settings = environment_.settings ? environment_.settings() : Settings{};
  const bool defaultPassword = UsesDefaultPassword(settings);
  const bool allowExternal = settings.AllowExternalConnection && !defaultPassword;
  const Admission admission = Admit(connection, peer, allowExternal);
  if (admission != Admission::Admitted) {
    Log(RefusalLogLine(admission, peer));
    if (admission == Admission::RefusedAddress && settings.AllowExternalConnection && defaultPassword)
      Log(kDefaultPasswordRefusal);
    return nullptr;  // closed without a word
  }
  auto data = std::make_unique<TUserData>(environment_.programFolder);
  socket.WriteLine(kGreeting);  // a peer already gone is noticed by the first read
  return data;
}

bool TPop3Server::POP3ServerExecute(PeerSocket& socket, Session& session, Turn& turn) {
  using Clock = std::chrono::steady_clock;
  const auto idleLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
      turn.lastCommand + environment_.idleLimit - Clock::now());
  if (idleLeft.count() <= 0) {
    const bool marksDropped = session.data.GetState() == SessionState::Transaction;
    Log("POP3 session of \"" + turn.peer + "\" ended after " + DurationText(environment_.idleLimit) +
        " without a command" + (marksDropped ? "; messages marked for deletion were kept." : "."));
    return false;
  }
  std::string line;
  TurnOutcome outcome;
  const int timeoutMs = static_cast<int>(std::min<int64_t>(PeerSocket::kReadTimeoutMs, idleLeft.count()));
  switch (socket.ReadLine(line, timeoutMs)) {
    case PeerSocket::ReadStatus::Closed: return false;
    case PeerSocket::ReadStatus::TimedOut: return true;
    case PeerSocket::ReadStatus::TooLong: outcome = DispatchOverlongLine(session); break;
    case PeerSocket::ReadStatus::Line:
      if (line.empty()) return true;
      turn.lastCommand = Clock::now();
      // Commands a broken connection left behind must not run: the client never saw
      // the replies before them (a DELE and QUIT after an unfinished RETR).
      if (socket.ConnectionBroken()) {
        Log("Connection from \"" + turn.peer +
            "\" was reset; the session ended, its remaining commands not carried out.");
        return false;
      }
      try {
        outcome = DispatchCommand(session, line);
      } catch (...) {
        return true;  // the command failed: no reply, the session goes on
      }
      break;
  }
  if (outcome.closeConnection) return false;
  if (outcome.reply) return SendReply(socket, *outcome.reply, turn.peer);
  return true;
}

// A reply that could not be sent ends the session at once: the commands the client sent
// after it must not run (no deletion for a message it never received).
bool TPop3Server::SendReply(PeerSocket& socket, Reply& reply, const std::string& peer) {
  MessageBody::Sent sent = socket.WriteLine(reply.text) ? MessageBody::Sent::All : MessageBody::Sent::WriteFailed;
  if (sent == MessageBody::Sent::All && reply.body)
    sent = reply.body->SendTo([&socket](std::string_view bytes) { return socket.Write(bytes); });
  switch (sent) {
    case MessageBody::Sent::All: return true;
    case MessageBody::Sent::WriteFailed:
      Log("Unable to send a reply to \"" + peer + "\"; the session ended, its remaining commands not carried out.");
      return false;
    case MessageBody::Sent::ReadFailed:
      // The message is cut short: closing without the final "." tells the client so.
      Log("Unable to read a message file while sending it to \"" + peer + "\"; the session ended.");
      return false;
  }
  return false;
}

// A client that hangs up and reconnects at once (as clients do after an unknown CAPA)
// would otherwise race its own old session: while that session's peer has already
// left, the new connection waits for it to end instead of being refused.
Admission TPop3Server::Admit(const Connection& connection, const std::string& peer, bool allowExternal) {
  const Admission admission = serverFree_.TryAdmit(peer, allowExternal, &connection);
  if (admission != Admission::RefusedBusy || !AdmittedPeerHasLeft()) return admission;
  serverFree_.WaitUntilFree(kEndingSessionWait);
  return serverFree_.TryAdmit(peer, allowExternal, &connection);
}

bool TPop3Server::AdmittedPeerHasLeft() {
  const void* holder = serverFree_.Holder();
  if (holder == nullptr) return true;  // released meanwhile
  std::lock_guard lock(connectionsMutex_);
  // Looked up, not dereferenced: the holder may have been reaped since.
  for (const auto& connection : connections_) {
    if (connection.get() == holder) return connection->fd < 0 || PeerSocket::PeerHasLeft(connection->fd);
  }
  return true;
}

void TPop3Server::POP3ServerDisconnect(std::unique_ptr<TUserData> data) {
  serverFree_.Release();
  try {
    data.reset();
  } catch (...) {
    Log("Exception raised during POP3 server disconnect.");
  }
}

void TPop3Server::CloseConnection(Connection& connection, const std::string& peer) {
  std::lock_guard lock(connectionsMutex_);  // EndAllSessions must never shut down a reused descriptor
  if (::close(connection.fd) != 0) Log("Unable to disconnect connection from \"" + peer + "\"...");
  connection.fd = -1;
}

}  // namespace korvant
