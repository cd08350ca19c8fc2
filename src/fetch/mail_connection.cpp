/*
 * A blocking connection to a mail server over a QSslSocket: plain, TLS from the start, or TLS
 * begun later with StartTls. Verification uses the system authorities plus any extra ones. When
 * the account allows it, failures are overlooked but recorded, and RequireFitForToken then refuses
 * to send a token. Received bytes collect in buffer_, read from head_ onward by ReadLine,
 * ReadBytes and WaitForInput; each wait is bounded by a deadline, a minimum rate for long reads
 * and an optional stop flag. SetEndpoint and SetSecurity come before Open, and each Open starts a
 * fresh socket.
 */
#include "fetch/mail_connection.h"

#include <QFileInfo>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>

#include <algorithm>
#include <chrono>
#include <utility>

namespace korvant {

namespace {
// Steady time, so deadlines do not move when the wall clock is set.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What Qt holds of the received bytes at most; the rest waits in the system's buffers.
constexpr qint64 kReadBufferBytes = qint64{1} << 20;

// A wait is cut into slices this long, so a stop request is noticed soon.
constexpr int kInterruptSliceMs = 200;

std::string Text(const QString& text) { return text.toUtf8().toStdString(); }

std::string DurationText(int ms) {
  // 30000 gives "30 s", 1500 gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The names a certificate is valid for: its alternative names, or else its common name.
std::string CertificateNames(const QSslCertificate& certificate) {
  QStringList names;
  const auto alternatives = certificate.subjectAlternativeNames();
  // The alternative names are a map from kind to name; only the names are kept.
  for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it) names.append(it.value());
  if (names.isEmpty()) names = certificate.subjectInfo(QSslCertificate::CommonName);
  return Text(names.join(", "));
}

// Why verification failed, and which certificate it was, for the report line.
std::string DescribeCertificateErrors(const QList<QSslError>& errors, const QSslCertificate& peer) {
  QStringList reasons;
  for (const QSslError& error : errors) {
    // Each distinct reason once, though several certificates of a chain may fail alike.
    if (!reasons.contains(error.errorString())) reasons.append(error.errorString());
  }
  std::string text = Text(reasons.join("; "));
  // After a failed negotiation there may be no peer certificate; the first error's certificate
  // names it instead.
  const QSslCertificate certificate = peer.isNull() && !errors.isEmpty() ? errors.front().certificate() : peer;
  if (!certificate.isNull()) {
    text += " [certificate for " + CertificateNames(certificate) + ", issued by \"" +
            Text(certificate.issuerDisplayName()) + "\"]";
  }
  return text;
}
}  // namespace

CaCertificates LoadCaCertificates(const std::vector<std::string>& files) {
  CaCertificates loaded;
  for (const std::string& file : files) {
    const QString path = QString::fromStdString(file);
    // An unreadable file is reported and skipped; the other files still load.
    if (!QFileInfo(path).isReadable()) {
      loaded.problems.push_back("Extra CA file " + file + " cannot be read; it adds no trusted authority.");
      continue;
    }
    const QList<QSslCertificate> found =
        QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (found.isEmpty()) {
      loaded.problems.push_back("Extra CA file " + file + " holds no PEM certificate; it adds no trusted authority.");
    }
    loaded.certificates += found;
  }
  return loaded;
}

MailConnection::MailConnection(MailProtocol protocol) : protocol_(protocol) {}

MailConnection::~MailConnection() { Close(); }

void MailConnection::SetEndpoint(std::string host, int port) {
  host_ = std::move(host);
  port_ = port;
}

void MailConnection::RequireFitForToken() const {
  // Both plain connections and TLS whose verification failures were overlooked are refused.
  if (security_ == AccountSecurity::Plain) throw EMailSecurityError(protocol_, "An OAuth token travels only inside TLS.");
  if (!overlookedProblems_.empty())
    throw EMailSecurityError(protocol_, "An OAuth token never travels over a connection whose certificate failed "
                                        "verification (" + overlookedProblems_ + ").");
}

void MailConnection::SetSecurity(AccountSecurity mode, bool allowInvalidCertificate, QList<QSslCertificate> extraCa) {
  security_ = mode;
  allowInvalidCertificate_ = allowInvalidCertificate;
  extraCa_ = std::move(extraCa);
}

bool MailConnection::IsOpen() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState; }

void MailConnection::Close() {
  buffer_.clear();
  head_ = 0;
  if (!socket_) return;
  // abort drops the connection at once, without sending what is still queued.
  socket_->abort();
  socket_.reset();
}

void MailConnection::Open(int timeoutMs) {
  Close();
  // Problems noted are of the current connection only.
  overlookedProblems_.clear();
  if (port_ < 1 || port_ > 65535) throw EMailConnectError(protocol_, "Invalid port " + std::to_string(port_) + ".");
  if (security_ != AccountSecurity::Plain && !QSslSocket::supportsSsl())
    throw EMailTlsError(protocol_, "TLS is not available here (Qt has no working TLS back end).");
  try {
    socket_ = std::make_unique<QSslSocket>();
    // Qt would otherwise take in whatever the server sends as fast as it comes.
    socket_->setReadBufferSize(kReadBufferBytes);
    const QString host = QString::fromStdString(host_);
    const auto port = static_cast<quint16>(port_);
    // Verification is set up before connecting, for the Tls and StartTls modes alike.
    if (security_ != AccountSecurity::Plain) ConfigureTls();
    if (security_ == AccountSecurity::Tls) {
      socket_->connectToHostEncrypted(host, port);
      OverlookProblemsIfAllowed();
      if (!socket_->waitForEncrypted(timeoutMs)) FailNegotiation();
      NoteOverlookedProblems();
      return;
    }
    // Plain, or StartTls, which negotiates later over this plain connection.
    socket_->connectToHost(host, port);
    if (!socket_->waitForConnected(timeoutMs)) throw EMailConnectError(protocol_, Text(socket_->errorString()));
  } catch (...) {
    Close();
    throw;
  }
}

void MailConnection::ConfigureTls() {
  QSslConfiguration configuration = socket_->sslConfiguration();
  configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
  // Setting any authority list replaces the system's store, so it goes in too.
  if (!extraCa_.isEmpty()) configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extraCa_);
  socket_->setSslConfiguration(configuration);
}

// Must come after connecting starts (that resets it) and before the negotiation; the
// failures are still listed afterwards for the report.
void MailConnection::OverlookProblemsIfAllowed() {
  // With no list given, every error of this negotiation is ignored.
  if (allowInvalidCertificate_) socket_->ignoreSslErrors();
}

void MailConnection::StartTls(int timeoutMs) {
  if (!socket_) throw EMailNotConnected(protocol_);
  OverlookProblemsIfAllowed();
  // The caller has already exchanged the protocol's command that asks for TLS.
  socket_->startClientEncryption();
  if (!socket_->waitForEncrypted(timeoutMs)) FailNegotiation();
  NoteOverlookedProblems();
}

// A negotiation only succeeds despite failures when the account allows invalid certificates.
void MailConnection::NoteOverlookedProblems() {
  const QList<QSslError> problems = socket_->sslHandshakeErrors();
  // Kept for RequireFitForToken and for the report.
  if (!problems.isEmpty()) overlookedProblems_ = DescribeCertificateErrors(problems, socket_->peerCertificate());
}

// A failed TLS negotiation: a certificate nobody may trust, a negotiation that broke, or
// a connection that never came about (the only case worth another attempt).
void MailConnection::FailNegotiation() {
  const QList<QSslError> problems = socket_->sslHandshakeErrors();
  // Certificate failures come first: another attempt would meet the same certificate.
  if (!problems.isEmpty())
    throw EMailCertificateError(protocol_, DescribeCertificateErrors(problems, socket_->peerCertificate()));
  const std::string reason = Text(socket_->errorString());
  switch (socket_->error()) {
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
      throw EMailTlsError(protocol_, "TLS negotiation failed: " + reason);
    default:
      // Still connected means the negotiation failed; otherwise the connection itself failed.
      if (socket_->state() == QAbstractSocket::ConnectedState)
        throw EMailTlsError(protocol_, "TLS negotiation failed: " + reason);
      throw EMailConnectError(protocol_, reason);
  }
}

void MailConnection::SendLine(std::string_view line) {
  std::string bytes(line);
  bytes += "\r\n";
  Send(bytes);
}

void MailConnection::Send(std::string_view bytes) {
  if (!IsOpen()) throw EMailNotConnected(protocol_);
  // A short write means the socket would not take the bytes; the connection is closed.
  if (socket_->write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
    Close();
    throw EMailConnectionClosed(protocol_);
  }
  // Each wait has the read time-out; a send returns only once every byte has left Qt's buffer.
  while (socket_->bytesToWrite() > 0) {
    if (!socket_->waitForBytesWritten(readTimeoutMs_)) {
      Close();
      throw EMailConnectionClosed(protocol_);
    }
  }
}

std::string MailConnection::ReadReplyLine() {
  std::string line;
  if (!ReadLine(line))
    throw EMailLineTooLong(protocol_, "Reply line longer than " + std::to_string(maxLineLength_) + " bytes.");
  return line;
}

bool MailConnection::ReadLine(std::string& line) {
  // One deadline for the whole line, however many pieces it comes in.
  const long long deadline = NowMs() + readTimeoutMs_;
  bool tooLong = false;
  // Bytes already searched are not searched again after more arrive.
  size_t searchFrom = head_;
  for (;;) {
    const size_t lf = buffer_.find('\n', searchFrom);
    if (lf != std::string::npos) {
      size_t end = lf;
      // The CR is dropped only when it belongs to this line, not when it lies before head_.
      if (end > head_ && buffer_[end - 1] == '\r') --end;
      tooLong = tooLong || end - head_ > maxLineLength_;
      if (!tooLong) line.assign(buffer_, head_, end - head_);
      // Even a line too long is consumed through its LF, so the next read starts at the next line.
      head_ = lf + 1;
      if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
      }
      return !tooLong;
    }
    // With a limit of 512, 514 bytes without an LF cannot be one valid line: they are dropped and
    // the reading continues to the line's LF, which then returns false.
    if (buffer_.size() - head_ > maxLineLength_ + 1) {  // room for the CR of a line at the limit
      tooLong = true;
      buffer_.clear();
      head_ = 0;
    } else {
      // Otherwise consumed bytes are dropped so the buffer holds only the line being read.
      Compact();
    }
    // After the clear or compact, buffer_.size() is where new bytes will start.
    searchFrom = buffer_.size();
    WaitForData(deadline);
  }
}

void MailConnection::ReadBytes(size_t count, std::string& out, size_t keep) {
  // `count` counts down, so the total is kept for the message.
  const uint64_t total = count;
  const bool paced = minimumRate_.windowMs > 0;
  long long pieceDeadline = NowMs() + readTimeoutMs_;
  long long windowEnd = NowMs() + minimumRate_.windowMs;
  size_t windowBytes = 0;
  while (count > 0) {
    if (paced && NowMs() >= windowEnd) {
      // Bytes each window must bring: 1000 bytes/s over 30000 ms needs 30000 bytes.
      const uint64_t needed = uint64_t{minimumRate_.bytesPerSecond} * static_cast<uint64_t>(minimumRate_.windowMs) / 1000;
      if (windowBytes < needed) FailTooSlow(windowBytes, total - count, total);
      windowEnd = NowMs() + minimumRate_.windowMs;
      windowBytes = 0;
    }
    if (!HasBufferedInput()) {
      // A literal may be long: the time-out counts per piece, the rate over the window.
      if (TakeArrivingBefore(paced ? std::min(pieceDeadline, windowEnd) : pieceDeadline)) {
        pieceDeadline = NowMs() + readTimeoutMs_;
      } else if (NowMs() >= pieceDeadline) {
        FailReadTimeout();
      }
      continue;
    }
    const size_t take = std::min(count, buffer_.size() - head_);
    // Only the first `keep` bytes go into `out`; the rest are read and dropped.
    const size_t kept = std::min(take, keep);
    out.append(buffer_, head_, kept);
    keep -= kept;
    head_ += take;
    count -= take;
    windowBytes += take;
    // Every byte taken: the buffer starts empty again.
    if (head_ == buffer_.size()) {
      buffer_.clear();
      head_ = 0;
    }
  }
}

bool MailConnection::WaitForInput(int milliseconds) {
  if (HasBufferedInput()) return true;
  if (!socket_) throw EMailNotConnected(protocol_);
  if (socket_->bytesAvailable() == 0 && !WaitForReadyRead(milliseconds)) {
    // Bytes that came as the wait ended still count as input.
    if (socket_->bytesAvailable() > 0) {
      TakeArrived();
      return true;
    }
    // No bytes and no connection: a closed connection throws instead of returning false.
    if (socket_->state() != QAbstractSocket::ConnectedState) {
      Close();
      throw EMailConnectionClosed(protocol_);
    }
    return false;
  }
  TakeArrived();
  // readAll may have brought nothing, so the answer comes from the buffer.
  return HasBufferedInput();
}

void MailConnection::Compact() {
  if (head_ == 0) return;
  buffer_.erase(0, head_);
  head_ = 0;
}

void MailConnection::TakeArrived() {
  const QByteArray data = socket_->readAll();
  // Consumed bytes go before appending, so the buffer does not grow by them.
  Compact();
  buffer_.append(data.constData(), static_cast<size_t>(data.size()));
}

// waitForReadyRead in slices, so a stop request ends the wait soon.
bool MailConnection::WaitForReadyRead(int milliseconds) {
  const long long deadline = NowMs() + milliseconds;
  for (;;) {
    // Checked before every slice, so a set flag ends the wait within one slice.
    if (stop_ != nullptr && stop_->load()) throw EMailInterrupted(protocol_);
    const long long remaining = deadline - NowMs();
    if (remaining <= 0) return false;
    // Without a stop flag the wait is one piece: 1000 ms with a flag becomes five slices of 200
    // ms.
    const int slice = stop_ != nullptr ? static_cast<int>(std::min<long long>(remaining, kInterruptSliceMs))
                                       : static_cast<int>(remaining);
    if (socket_->waitForReadyRead(slice)) return true;
    // A closed connection returns at once instead of waiting out the rest.
    if (socket_->state() != QAbstractSocket::ConnectedState) return false;
  }
}

void MailConnection::WaitForData(long long deadlineMs) {
  if (!TakeArrivingBefore(deadlineMs)) FailReadTimeout();
}

// Takes in whatever arrives before the deadline; false when nothing did. A closed
// connection throws.
bool MailConnection::TakeArrivingBefore(long long deadlineMs) {
  if (!socket_) throw EMailNotConnected(protocol_);
  if (socket_->bytesAvailable() == 0) {
    const long long remaining = deadlineMs - NowMs();
    // A passed deadline skips the wait but still takes bytes already available.
    if ((remaining <= 0 || !WaitForReadyRead(static_cast<int>(remaining))) && socket_->bytesAvailable() == 0) {
      if (socket_->state() == QAbstractSocket::ConnectedState) return false;
      Close();
      throw EMailConnectionClosed(protocol_);
    }
  }
  TakeArrived();
  return true;
}

// Whatever arrives late would be taken for the reply of the next command.
void MailConnection::FailReadTimeout() {
  Close();
  throw EMailReadTimeout(protocol_, "No reply within " + std::to_string(readTimeoutMs_) + " ms.");
}

void MailConnection::FailTooSlow(size_t windowBytes, uint64_t read, uint64_t total) {
  Close();
  // Closed first, like a read time-out, so late bytes cannot pass for the next reply.
  throw EMailReadTimeout(protocol_, "The server " + host_ + " on port " + std::to_string(port_) +
                                        " sends a message text slower than " +
                                        std::to_string(minimumRate_.bytesPerSecond) + " bytes per second (" +
                                        std::to_string(windowBytes) + " bytes in the last " +
                                        DurationText(minimumRate_.windowMs) + ", " +
                                        std::to_string(read) + " of " + std::to_string(total) + " so far); given up.");
}

}  // namespace korvant
