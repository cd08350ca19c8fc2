#include "app/admin_socket.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "app/core.h"
#include "pop3server/server.h"

namespace korvant {

namespace {

constexpr qint64 kMaxRequestBytes = 1 << 20;
constexpr auto kConnectPatience = std::chrono::seconds(5);  // a korvant that is still starting
constexpr int kAnswerWaitMs = 20000;                        // its main thread may be busy for a while
constexpr int kRequestWaitMs = 10000;  // a request is one short line: a peer that takes longer is cut off

// Setting values are Windows-1252 bytes: Latin-1 carries every byte through JSON unchanged.
QString Bytes(const std::string& text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }
std::string Bytes(const QString& text) { return text.toLatin1().toStdString(); }

QByteArray Line(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n'; }

std::optional<QJsonObject> ParseLine(const QByteArray& line) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

// The change reaches the settings model the way a desktop control's does: one Update (the
// change notice and the autosave), and a new port restarts the local server.
class LiveSession : public SettingsSession {
 public:
  explicit LiveSession(KorvantCore& core) : core_(core), values_(core.Settings().Snapshot()) {}

  Settings& Values() override { return values_; }
  bool LoadedCompletely() const override { return true; }

  // Saved before the answer: a change the user was told about must survive the daemon dying
  // within the autosave's delay.
  bool Save(Stored, std::ostream& err, const std::string& command) override {
    EnableFilteringClick(values_);
    const bool portChanged = values_.PortEdit != core_.Settings().Snapshot().PortEdit;
    core_.Settings().Update([this](Settings& s) { s = values_; });
    core_.Log("Settings changed by `korvant " + command + "`");
    if (portChanged) {
      core_.RestartServer();
      note_ = "; the local server was restarted: " + core_.ServerStatusText();
    }
    if (!core_.SaveSettingsNow()) {
      err << "korvant " << command << ": the running korvant made the change but could not save it (see "
          << core_.ProgramFolder() << "DEBUG.TXT); it tries again at its next save\n";
      return false;
    }
    // The port is kept, as the window's port field keeps it: the server tries it again every
    // 25 s, which is what a port another program is about to give up needs.
    if (portChanged && !core_.ServerListening()) {
      err << "korvant " << command << ": saved, but the local server is not listening: " << core_.ServerProblem()
          << " Until then it tries again every " << kRetryIntervalMs / 1000 << " s.\n";
      return false;
    }
    return true;
  }

  std::string SavedTo() const override { return "made and saved by the running korvant" + note_; }

 private:
  KorvantCore& core_;
  Settings values_;
  std::string note_;
};

std::optional<uid_t> PeerUid(QLocalSocket* peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(static_cast<int>(peer->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return std::nullopt;
  return credentials.uid;
}

bool FitsSocketAddress(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

}  // namespace

std::string AdminSocketPath(const std::string& programFolder) { return programFolder + ".korvant.sock"; }

AdminServer::AdminServer(KorvantCore& core, QObject* parent)
    : QObject(parent), core_(core), server_(new QLocalServer(this)) {
  // Made in a private folder and moved into place, so it is never open to others, not even briefly.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &AdminServer::Accept);
}

AdminServer::~AdminServer() = default;

bool AdminServer::Listen() {
  const std::string path = AdminSocketPath(core_.ProgramFolder());
  if (!FitsSocketAddress(path)) {
    core_.Log("Live administration is off: the socket path " + path + " is too long");
    return false;
  }
  QLocalServer::removeServer(QString::fromStdString(path));  // left by a korvant that died
  if (!server_->listen(QString::fromStdString(path))) {
    core_.Log("Live administration is off: cannot listen on " + path + ": " + server_->errorString().toStdString());
    return false;
  }
  ::chmod(path.c_str(), 0600);
  return true;
}

void AdminServer::Accept() {
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    const std::optional<uid_t> uid = PeerUid(peer);
    if (!uid || *uid != ::geteuid()) {
      const std::string who = uid ? "uid " + std::to_string(*uid) : "an unknown user";
      core_.Log("Refused an administration request from " + who);
      Reply(peer, 1, "",
            "korvant: refused: this korvant runs as uid " + std::to_string(::geteuid()) +
                " and takes requests from that user only\n");
      continue;
    }
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] { Serve(peer); });
    // Otherwise every peer that never ends its line would hold a socket for the rest of the run.
    QTimer::singleShot(kRequestWaitMs, peer, [this, peer] {
      if (peer->state() != QLocalSocket::ConnectedState) return;
      disconnect(peer, &QLocalSocket::readyRead, this, nullptr);
      peer->write(Line({{"status", 2}, {"out", ""},
                        {"err", Bytes("korvant: no whole request within " + std::to_string(kRequestWaitMs / 1000) + " s\n")}}));
      peer->flush();
      peer->abort();
    });
    Serve(peer);
  }
}

void AdminServer::Serve(QLocalSocket* peer) {
  if (!peer->canReadLine()) {
    if (peer->bytesAvailable() > kMaxRequestBytes) Reply(peer, 2, "", "korvant: request too long\n");
    return;
  }
  const std::optional<QJsonObject> object = ParseLine(peer->readLine(kMaxRequestBytes));
  if (!object) {
    Reply(peer, 2, "", "korvant: unreadable request\n");
    return;
  }
  SettingsRequest request;
  for (auto it = object->begin(); it != object->end(); ++it) request[Bytes(it.key())] = Bytes(it.value().toString());
  std::ostringstream out, err;
  LiveSession session(core_);
  const int status = ExecuteSettingsRequest(request, session, out, err);
  Reply(peer, status, out.str(), err.str());
}

void AdminServer::Reply(QLocalSocket* peer, int status, const std::string& out, const std::string& err) {
  disconnect(peer, &QLocalSocket::readyRead, this, nullptr);
  peer->write(Line({{"status", status}, {"out", Bytes(out)}, {"err", Bytes(err)}}));
  peer->disconnectFromServer();  // after the reply has been written
}

// --- The tool's side: plain sockets, no event loop ------------------------------------

namespace {

int ConnectTo(const std::string& path, std::string& whyNot) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    ::close(fd);
    whyNot = "cannot reach " + path + ": " + std::strerror(error);
    // Not there yet, or not listening yet: it may still be starting.
    if ((error != ENOENT && error != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  whyNot = std::string("cannot make a socket: ") + std::strerror(errno);
  return -1;
}

bool WriteAll(int fd, const QByteArray& bytes) {
  for (qsizetype sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

QByteArray ReadToEnd(int fd) {
  QByteArray answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  while (answer.size() < kMaxRequestBytes * 16) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, n);
  }
  return answer;
}

}  // namespace

std::optional<OwnerReply> AskOwner(const std::string& programFolder, const SettingsRequest& request,
                                   std::string& whyNot) {
  const std::string path = AdminSocketPath(programFolder);
  if (!FitsSocketAddress(path)) {
    whyNot = "the socket path " + path + " is too long";
    return std::nullopt;
  }
  const int fd = ConnectTo(path, whyNot);
  if (fd < 0) return std::nullopt;
  QJsonObject object;
  for (const auto& [name, value] : request) object[Bytes(name)] = Bytes(value);
  const bool sent = WriteAll(fd, Line(object));
  // A refusal may come before the request is even read: the answer counts whether sending worked or not.
  const QByteArray answer = ReadToEnd(fd);
  ::close(fd);
  const std::optional<QJsonObject> reply = ParseLine(answer.trimmed());
  if (!reply) {
    whyNot = sent ? "no answer within " + std::to_string(kAnswerWaitMs / 1000) + " s" : "the request could not be sent";
    return std::nullopt;
  }
  return OwnerReply{(*reply)["status"].toInt(1), Bytes((*reply)["out"].toString()), Bytes((*reply)["err"].toString())};
}

}  // namespace korvant
