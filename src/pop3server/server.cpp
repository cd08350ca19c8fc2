#include "pop3server/server.h"

#include <QHostAddress>
#include <QTcpServer>

#include <unistd.h>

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

void TPop3Server::RunConnection(Connection& connection) {
  PeerSocket socket(connection.fd);
  const std::string peer = socket.PeerAddress();
  std::unique_ptr<TUserData> data = POP3ServerConnect(connection, socket, peer);
  if (data) {
    SessionServices services{environment_.settings, environment_.log,
                             [&socket](int32_t ms) { socket.WaitUnlessClosed(ms); }};
    Session session{*data, services};
    while (POP3ServerExecute(socket, session)) {
    }
    POP3ServerDisconnect(std::move(data));
  }
  CloseConnection(connection, peer);
  connection.finished = true;
  QMetaObject::invokeMethod(this, [this] { ReapFinishedConnections(); }, Qt::QueuedConnection);
}

std::unique_ptr<TUserData> TPop3Server::POP3ServerConnect(Connection& connection, PeerSocket& socket,
                                                          const std::string& peer) {
  const bool allowExternal = environment_.settings ? environment_.settings().AllowExternalConnection : false;
  const Admission admission = Admit(connection, peer, allowExternal);
  if (admission != Admission::Admitted) {
    Log(RefusalLogLine(admission, peer));
    return nullptr;  // closed without a word
  }
  auto data = std::make_unique<TUserData>(environment_.programFolder);
  socket.WriteLine(kGreeting);  // a peer already gone is noticed by the first read
  return data;
}

bool TPop3Server::POP3ServerExecute(PeerSocket& socket, Session& session) {
  std::string line;
  TurnOutcome outcome;
  switch (socket.ReadLine(line)) {
    case PeerSocket::ReadStatus::Closed: return false;
    case PeerSocket::ReadStatus::TimedOut: return true;
    case PeerSocket::ReadStatus::TooLong: outcome = DispatchOverlongLine(session); break;
    case PeerSocket::ReadStatus::Line:
      if (line.empty()) return true;
      try {
        outcome = DispatchCommand(session, line);
      } catch (...) {
        return true;  // the command failed: no reply, the session goes on
      }
      break;
  }
  if (outcome.closeConnection) return false;
  if (outcome.reply) socket.WriteLine(*outcome.reply);  // a failed write shows at the next read
  return true;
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
