#include "pop3server/peer_socket.h"

#include <QSslConfiguration>
#include <QSslSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvant {

namespace {
using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// poll() for `events`, restarted after signals; the revents, 0 on timeout, -1 on error.
int PollFor(int fd, short events, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeoutMs < 0 ? -1 : MillisecondsLeft(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}
}  // namespace

PeerSocket::PeerSocket(int fd) : fd_(fd) {
  // Reads and writes wait in poll(), so the socket itself never blocks.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

PeerSocket::~PeerSocket() = default;

bool PeerSocket::StartTls(const QSslConfiguration& configuration, int timeoutMs) {
  pending_.clear();
  discarding_ = false;
  // Qt closes the descriptor it is given; the caller's stays its own.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    tlsError_ = "no descriptor for TLS";
    return false;
  }
  auto socket = std::make_unique<QSslSocket>();
  if (!socket->setSocketDescriptor(copy)) {
    ::close(copy);
    tlsError_ = socket->errorString().toStdString();
    return false;
  }
  socket->setReadBufferSize(kMaxLineLength * 8);  // a line without end is dropped as it comes, not held
  socket->setSslConfiguration(configuration);
  socket->startServerEncryption();
  if (!socket->waitForEncrypted(timeoutMs)) {
    tlsError_ = socket->errorString().toStdString();
    closed_ = true;
    return false;
  }
  tls_ = std::move(socket);
  return true;
}

PeerSocket::Taken PeerSocket::TakeLine(std::string& line) {
  const size_t lf = pending_.find('\n');
  if (lf == std::string::npos) {
    // A CR may still precede the LF, hence the one extra byte.
    if (discarding_ || pending_.size() > kMaxLineLength + 1) {
      discarding_ = true;
      pending_.clear();
    }
    return Taken::None;
  }
  line.assign(pending_, 0, lf);
  pending_.erase(0, lf + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (discarding_ || line.size() > kMaxLineLength) {
    discarding_ = false;
    line.clear();
    return Taken::TooLong;
  }
  return Taken::Line;
}

PeerSocket::ReadStatus PeerSocket::ReadLine(std::string& line, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    switch (TakeLine(line)) {
      case Taken::Line: return ReadStatus::Line;
      case Taken::TooLong: return ReadStatus::TooLong;
      case Taken::None: break;
    }
    if (closed_) return ReadStatus::Closed;
    if (Receive(MillisecondsLeft(deadline)) == Received::TimedOut) return ReadStatus::TimedOut;
  }
}

// Appends what arrives within the time to pending_; an unfinished last line is dropped
// with the connection.
PeerSocket::Received PeerSocket::Receive(int timeoutMs) {
  char buffer[4096];
  if (tls_) {
    if (tls_->bytesAvailable() == 0 && !tls_->waitForReadyRead(timeoutMs)) {
      if (tls_->state() == QAbstractSocket::ConnectedState) return Received::TimedOut;
      closed_ = true;
      return Received::Closed;
    }
    for (qint64 n; (n = tls_->read(buffer, sizeof buffer)) > 0;) pending_.append(buffer, static_cast<size_t>(n));
    return Received::Data;
  }
  const int revents = PollFor(fd_, POLLIN, timeoutMs);
  if (revents == 0) return Received::TimedOut;
  if (revents < 0) {
    closed_ = true;
    return Received::Closed;
  }
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n > 0) {
    pending_.append(buffer, static_cast<size_t>(n));
    return Received::Data;
  }
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    closed_ = true;
    return Received::Closed;
  }
  return Received::Data;  // nothing after all; the caller looks again
}

bool PeerSocket::WriteLine(std::string_view text) {
  std::string data;
  data.reserve(text.size() + 2);
  data.append(text).append("\r\n");
  return Write(data);
}

bool PeerSocket::Write(std::string_view bytes) {
  if (tls_) return WriteTls(bytes);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A reader that stops reading holds the write here, up to the stall limit.
      if (PollFor(fd_, POLLOUT, stallLimitMs_) > 0) continue;
    }
    closed_ = true;
    return false;
  }
  return true;
}

// Each piece leaves Qt's buffer before the next comes, so memory stays bounded by the piece.
bool PeerSocket::WriteTls(std::string_view bytes) {
  if (tls_->write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
    closed_ = true;
    return false;
  }
  while (tls_->bytesToWrite() > 0) {
    // A reader that stops reading holds the write here, up to the stall limit.
    if (!tls_->waitForBytesWritten(stallLimitMs_)) {
      closed_ = true;
      return false;
    }
  }
  return true;
}

bool PeerSocket::ConnectionBroken() const {
  const int revents = PollFor(fd_, 0, 0);
  return revents < 0 || (revents & (POLLERR | POLLHUP)) != 0;
}

bool PeerSocket::WaitUnlessClosed(int milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (MillisecondsLeft(deadline) > 0) {
    // POLLRDHUP without POLLIN: data the peer sends meanwhile stays unread for the next turn.
    const int revents = PollFor(fd_, POLLRDHUP, MillisecondsLeft(deadline));
    if (revents == 0) return true;
    if (revents < 0 || (revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  }
  return true;
}

std::string PeerSocket::PeerAddress() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
    return {};
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return {};
  return text;
}

void PeerSocket::Interrupt(int fd) { ::shutdown(fd, SHUT_RDWR); }

bool PeerSocket::PeerHasLeft(int fd) {
  const int revents = PollFor(fd, POLLRDHUP, 0);
  return revents < 0 || (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace korvant
