#include "fetch/pop3_client.h"

#include <QFileInfo>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>

#include <chrono>
#include <limits>
#include <utility>

#include "base/digest.h"

namespace korvant {

namespace {
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsOk(const std::string& reply) { return reply.compare(0, 3, "+OK") == 0; }

std::string Text(const QString& text) { return text.toUtf8().toStdString(); }

// The names a certificate is valid for: its alternative names, or else its common name.
std::string CertificateNames(const QSslCertificate& certificate) {
  QStringList names;
  const auto alternatives = certificate.subjectAlternativeNames();
  for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it) names.append(it.value());
  if (names.isEmpty()) names = certificate.subjectInfo(QSslCertificate::CommonName);
  return Text(names.join(", "));
}

// Why verification failed, and which certificate it was, for the report line.
std::string DescribeCertificateErrors(const QList<QSslError>& errors, const QSslCertificate& peer) {
  QStringList reasons;
  for (const QSslError& error : errors) {
    if (!reasons.contains(error.errorString())) reasons.append(error.errorString());
  }
  std::string text = Text(reasons.join("; "));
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

std::string ApopTimeStamp(const std::string& greeting) {
  const size_t open = greeting.find('<');
  if (open == std::string::npos) return {};
  const size_t close = greeting.find('>', open);
  if (close == std::string::npos) return {};
  return greeting.substr(open, close - open + 1);
}

Pop3Client::Pop3Client() = default;

Pop3Client::~Pop3Client() { Close(); }

void Pop3Client::SetAccount(std::string user, std::string password, std::string host, int port) {
  user_ = std::move(user);
  password_ = std::move(password);
  host_ = std::move(host);
  port_ = port;
}

void Pop3Client::SetSecurity(AccountSecurity mode, bool allowInvalidCertificate, QList<QSslCertificate> extraCa) {
  security_ = mode;
  allowInvalidCertificate_ = allowInvalidCertificate;
  extraCa_ = std::move(extraCa);
}

void Pop3Client::Close() {
  loggedIn_ = false;
  buffer_.clear();
  head_ = 0;
  if (!socket_) return;
  socket_->abort();
  socket_.reset();
}

bool Pop3Client::Connected() const {
  return loggedIn_ && socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void Pop3Client::Connect(int timeoutMs) {
  Close();
  overlookedProblems_.clear();
  if (port_ < 1 || port_ > 65535) throw EPop3ConnectError("Invalid port " + std::to_string(port_) + ".");
  if (security_ != AccountSecurity::Plain && !QSslSocket::supportsSsl())
    throw EPop3TlsError("TLS is not available here (Qt has no working TLS back end).");
  try {
    OpenConnection(timeoutMs);
    greeting_ = ReadStatusLine();
    if (!IsOk(greeting_)) throw EPop3ReplyError(greeting_);
    if (security_ == AccountSecurity::StartTls) StartTls(timeoutMs);
    LogIn();
  } catch (...) {
    Close();
    throw;
  }
}

void Pop3Client::ConfigureTls() {
  QSslConfiguration configuration = socket_->sslConfiguration();
  configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
  // Setting any authority list replaces the system's store, so it goes in too.
  if (!extraCa_.isEmpty()) configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extraCa_);
  socket_->setSslConfiguration(configuration);
}

// Must come after connecting starts (that resets it) and before the negotiation; the
// failures are still listed afterwards for the report.
void Pop3Client::OverlookProblemsIfAllowed() {
  if (allowInvalidCertificate_) socket_->ignoreSslErrors();
}

void Pop3Client::OpenConnection(int timeoutMs) {
  socket_ = std::make_unique<QSslSocket>();
  const QString host = QString::fromStdString(host_);
  const auto port = static_cast<quint16>(port_);
  if (security_ != AccountSecurity::Plain) ConfigureTls();
  if (security_ == AccountSecurity::Tls) {
    socket_->connectToHostEncrypted(host, port);
    OverlookProblemsIfAllowed();
    if (!socket_->waitForEncrypted(timeoutMs)) FailNegotiation();
    NoteOverlookedProblems();
    return;
  }
  socket_->connectToHost(host, port);
  if (!socket_->waitForConnected(timeoutMs)) throw EPop3ConnectError(Text(socket_->errorString()));
}

// RFC 2595: STLS in the authorization state, then the negotiation; nothing of the log-in
// travels before it succeeded.
void Pop3Client::StartTls(int timeoutMs) {
  SendLine("STLS");
  const std::string reply = ReadStatusLine();
  if (!IsOk(reply)) {
    try {
      SendLine("QUIT");
    } catch (...) {
      // the refusal is what gets reported
    }
    throw EPop3StartTlsRefused("The server does not offer STLS: " + reply);
  }
  // Whatever came after the "+OK" travelled unprotected and could be forged.
  if (head_ < buffer_.size()) throw EPop3TlsError("The server sent more than \"+OK\" before the TLS negotiation.");
  OverlookProblemsIfAllowed();
  socket_->startClientEncryption();
  if (!socket_->waitForEncrypted(timeoutMs)) FailNegotiation();
  NoteOverlookedProblems();
}

// A negotiation only succeeds despite failures when the account allows invalid certificates.
void Pop3Client::NoteOverlookedProblems() {
  const QList<QSslError> problems = socket_->sslHandshakeErrors();
  if (!problems.isEmpty()) overlookedProblems_ = DescribeCertificateErrors(problems, socket_->peerCertificate());
}

// A failed TLS negotiation: a certificate nobody may trust, a negotiation that broke, or
// a connection that never came about (the only case worth another attempt).
void Pop3Client::FailNegotiation() {
  const QList<QSslError> problems = socket_->sslHandshakeErrors();
  if (!problems.isEmpty()) throw EPop3CertificateError(DescribeCertificateErrors(problems, socket_->peerCertificate()));
  const std::string reason = Text(socket_->errorString());
  switch (socket_->error()) {
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
      throw EPop3TlsError("TLS negotiation failed: " + reason);
    default:
      if (socket_->state() == QAbstractSocket::ConnectedState)
        throw EPop3TlsError("TLS negotiation failed: " + reason);
      throw EPop3ConnectError(reason);
  }
}

void Pop3Client::LogIn() {
  if (!oauthToken_.empty()) {
    LogInWithOAuth();  // pop3_client_sasl.cpp
    return;
  }
  if (apop_) {
    const std::string stamp = ApopTimeStamp(greeting_);
    if (stamp.empty()) throw EPop3NoTimeStamp();
    Command("APOP " + user_ + " " + Md5Hex(stamp + password_));
  } else {
    Command("USER " + user_);
    Command("PASS " + password_);
  }
  loggedIn_ = true;
}

int Pop3Client::CheckMessages() {
  const std::string reply = Command("STAT");
  // "+OK nn mm": the first number counts the messages.
  size_t pos = 3;
  while (pos < reply.size() && reply[pos] == ' ') ++pos;
  long long count = 0;
  const size_t digitsStart = pos;
  while (pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9' && count <= std::numeric_limits<int>::max())
    count = count * 10 + (reply[pos++] - '0');
  if (pos == digitsStart || count > std::numeric_limits<int>::max())
    throw EPop3ProtocolError("Unreadable STAT reply: " + reply);
  return static_cast<int>(count);
}

bool Pop3Client::Retrieve(int number, StringList& lines, std::string& refusal) {
  lines.clear();
  SendLine("RETR " + std::to_string(number));
  const std::string reply = ReadStatusLine();
  if (!IsOk(reply)) {
    refusal = reply;
    return false;
  }
  bool tooLong = false;
  for (std::string line;;) {
    if (!ReadLine(line)) {
      tooLong = true;  // keep reading to the terminator so the next command meets its own reply
      continue;
    }
    if (line == ".") break;
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    if (!tooLong) lines.push_back(std::move(line));
  }
  if (tooLong) {
    lines.clear();
    throw EPop3LineTooLong("Message " + std::to_string(number) + " has a line longer than " +
                           std::to_string(maxLineLength_) + " bytes.");
  }
  return true;
}

std::optional<std::map<int, std::string>> Pop3Client::UniqueIds() {
  SendLine("UIDL");
  if (!IsOk(ReadStatusLine())) return std::nullopt;
  std::map<int, std::string> ids;
  for (std::string line;;) {
    if (!ReadLine(line)) continue;  // an overlong line names no id we could use
    if (line == ".") break;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const auto number = ParseInt32(line.substr(0, blank));
    const std::string id = Trim(line.substr(blank + 1));
    if (number && !id.empty()) ids[*number] = id;
  }
  return ids;
}

void Pop3Client::Delete(int number) { Command("DELE " + std::to_string(number)); }

void Pop3Client::Disconnect() {
  if (!Connected()) {
    Close();
    return;
  }
  try {
    SendLine("QUIT");
    const std::string reply = ReadStatusLine();
    Close();
    if (!IsOk(reply)) throw EPop3ReplyError(reply);
  } catch (...) {
    Close();
    throw;
  }
}

std::string Pop3Client::Command(const std::string& line) {
  SendLine(line);
  std::string reply = ReadStatusLine();
  if (!IsOk(reply)) throw EPop3ReplyError(reply);
  return reply;
}

void Pop3Client::SendLine(const std::string& line) {
  if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) throw EPop3NotConnected();
  const std::string bytes = line + "\r\n";
  if (socket_->write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
    Close();
    throw EPop3ConnectionClosed();
  }
  while (socket_->bytesToWrite() > 0) {
    if (!socket_->waitForBytesWritten(readTimeoutMs_)) {
      Close();
      throw EPop3ConnectionClosed();
    }
  }
}

std::string Pop3Client::ReadStatusLine() {
  std::string line;
  if (!ReadLine(line))
    throw EPop3LineTooLong("Reply line longer than " + std::to_string(maxLineLength_) + " bytes.");
  return line;
}

// One line without its line end (LF, or CR LF). Returns false for a line over the limit:
// its bytes are dropped as they arrive, so a huge line never sits in memory.
bool Pop3Client::ReadLine(std::string& line) {
  const long long deadline = NowMs() + readTimeoutMs_;
  bool tooLong = false;
  size_t searchFrom = head_;
  for (;;) {
    const size_t lf = buffer_.find('\n', searchFrom);
    if (lf != std::string::npos) {
      size_t end = lf;
      if (end > head_ && buffer_[end - 1] == '\r') --end;
      tooLong = tooLong || end - head_ > maxLineLength_;
      if (!tooLong) line.assign(buffer_, head_, end - head_);
      head_ = lf + 1;
      if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
      }
      return !tooLong;
    }
    if (buffer_.size() - head_ > maxLineLength_ + 1) {  // room for the CR of a line at the limit
      tooLong = true;
      buffer_.clear();
      head_ = 0;
    } else if (head_ > 0) {
      buffer_.erase(0, head_);
      head_ = 0;
    }
    searchFrom = buffer_.size();
    WaitForData(deadline);
  }
}

void Pop3Client::WaitForData(long long deadlineMs) {
  if (!socket_) throw EPop3NotConnected();
  if (socket_->bytesAvailable() == 0) {
    const long long remaining = deadlineMs - NowMs();
    if (remaining <= 0 || !socket_->waitForReadyRead(static_cast<int>(remaining))) {
      if (socket_->bytesAvailable() == 0) {
        const bool silent = socket_->state() == QAbstractSocket::ConnectedState;
        // Whatever arrives late would be taken for the reply of the next command.
        Close();
        if (silent)
          throw EPop3ReadTimeout("No reply within " + std::to_string(readTimeoutMs_) + " ms.");
        throw EPop3ConnectionClosed();
      }
    }
  }
  const QByteArray data = socket_->readAll();
  buffer_.append(data.constData(), static_cast<size_t>(data.size()));
}

}  // namespace korvant
