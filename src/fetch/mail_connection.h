// The connection a remote-mailbox client talks over, whatever its protocol: TCP in the
// clear, upgraded to TLS after the protocol's STARTTLS exchange, or TLS from the first
// byte, with the account's certificate rules; lines and counted bytes read with a length
// limit and a time limit. The POP3 and the IMAP client both speak through it, so a
// certificate, a time-out or an overlong line is handled and reported the same way.
// Use it from one thread only (the one that opens it).
#pragma once

#include <QList>
#include <QSslCertificate>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/settings.h"

class QSslSocket;

namespace korvant {

enum class MailProtocol : uint8_t { Pop3, Imap };

// Errors of an exchange with a remote mailbox. Report lines name an error by its protocol
// and kind ("EPop3ReadTimeout", "EImapConnectionClosed").
class EMailError : public std::runtime_error {
 public:
  EMailError(MailProtocol protocol, const std::string& what) : std::runtime_error(what), protocol_(protocol) {}
  MailProtocol Protocol() const { return protocol_; }
  std::string ReportName() const;

 protected:
  virtual const char* Kind() const { return "Error"; }

 private:
  MailProtocol protocol_;
};

// The server refused a command; the text is its reply line.
class EMailReplyError : public EMailError {
 public:
  using EMailError::EMailError;
 protected:
  const char* Kind() const override { return "ReplyError"; }
};
// The server refused an OAuth log-in; the text is its reply, with the error document it
// sent as a challenge, if any.
class EMailAuthRefused : public EMailReplyError {
 public:
  using EMailReplyError::EMailReplyError;
 protected:
  const char* Kind() const override { return "AuthRefused"; }
};
class EMailConnectError : public EMailError {
 public:
  using EMailError::EMailError;
 protected:
  const char* Kind() const override { return "ConnectError"; }
};
class EMailConnectionClosed : public EMailError {
 public:
  explicit EMailConnectionClosed(MailProtocol protocol) : EMailError(protocol, "Connection closed by the server.") {}
 protected:
  const char* Kind() const override { return "ConnectionClosed"; }
};
class EMailNotConnected : public EMailError {
 public:
  explicit EMailNotConnected(MailProtocol protocol) : EMailError(protocol, "Not connected.") {}
 protected:
  const char* Kind() const override { return "NotConnected"; }
};
class EMailReadTimeout : public EMailError {
 public:
  using EMailError::EMailError;
 protected:
  const char* Kind() const override { return "ReadTimeout"; }
};
class EMailLineTooLong : public EMailError {
 public:
  using EMailError::EMailError;
 protected:
  const char* Kind() const override { return "LineTooLong"; }
};
class EMailProtocolError : public EMailError {
 public:
  using EMailError::EMailError;
 protected:
  const char* Kind() const override { return "ProtocolError"; }
};
// The owner asked the thread to end while it waited for the server.
class EMailInterrupted : public EMailError {
 public:
  explicit EMailInterrupted(MailProtocol protocol) : EMailError(protocol, "Stopped while waiting for the server.") {}
 protected:
  const char* Kind() const override { return "Interrupted"; }
};

// The account asked for a protected connection and none could be made: the client did not
// log in. Retrying with another log-in command would meet the same server, so nobody retries.
class EMailSecurityError : public EMailError {
 public:
  using EMailError::EMailError;
 protected:
  const char* Kind() const override { return "SecurityError"; }
};
// The server's certificate failed verification (untrusted issuer, wrong name, expired...).
class EMailCertificateError : public EMailSecurityError {
 public:
  using EMailSecurityError::EMailSecurityError;
 protected:
  const char* Kind() const override { return "CertificateError"; }
};
// The TLS negotiation itself failed, or the server broke the STARTTLS exchange.
class EMailTlsError : public EMailSecurityError {
 public:
  using EMailSecurityError::EMailSecurityError;
 protected:
  const char* Kind() const override { return "TlsError"; }
};
// The server refused the protocol's STARTTLS command.
class EMailStartTlsRefused : public EMailSecurityError {
 public:
  using EMailSecurityError::EMailSecurityError;
 protected:
  const char* Kind() const override { return "StartTlsRefused"; }
};

// "class name: message" of an exception, as report lines show errors.
std::string DescribeException(const std::exception& e);
std::string DescribeException(std::exception_ptr error);

// How a connection is protected: the account's mode and certificate rule, the certificate
// authority files trusted besides the system's store, and how the log-in proves who the
// user is.
struct ConnectionSecurity {
  AccountSecurity mode = AccountSecurity::Plain;
  bool allowInvalidCertificate = false;
  std::vector<std::string> extraCaFiles;
  AccountAuth auth = AccountAuth::Password;
};

struct CaCertificates {
  QList<QSslCertificate> certificates;
  std::vector<std::string> problems;  // one line per file that added nothing
};
// Reads PEM certificate files (each may hold several certificates).
CaCertificates LoadCaCertificates(const std::vector<std::string>& files);

class MailConnection {
 public:
  static constexpr size_t kDefaultMaxLineLength = 65536;
  static constexpr int kDefaultReadTimeoutMs = 120000;

  explicit MailConnection(MailProtocol protocol);
  ~MailConnection();
  MailConnection(const MailConnection&) = delete;
  MailConnection& operator=(const MailConnection&) = delete;

  MailProtocol Protocol() const { return protocol_; }
  void SetEndpoint(std::string host, int port);
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  // Plain, STARTTLS or TLS; certificates are checked against the system's store plus
  // `extraCa`, with the host name as given to SetEndpoint.
  void SetSecurity(AccountSecurity mode, bool allowInvalidCertificate, QList<QSslCertificate> extraCa = {});
  AccountSecurity Security() const { return security_; }
  // Longest line (without its line end) the server may send.
  void SetMaxLineLength(size_t length) { maxLineLength_ = length; }
  size_t MaxLineLength() const { return maxLineLength_; }
  // How long one line (or one piece of counted bytes) may take to arrive.
  void SetReadTimeout(int milliseconds) { readTimeoutMs_ = milliseconds; }
  int ReadTimeout() const { return readTimeoutMs_; }
  // While `*stop` is true every wait for the server ends with EMailInterrupted.
  void SetInterrupt(const std::atomic<bool>* stop) { stop_ = stop; }

  // Opens the TCP connection; in TLS mode also negotiates TLS. Throws EMailConnectError or
  // an EMailSecurityError and leaves the connection closed.
  void Open(int timeoutMs);
  // Negotiates TLS once the server has accepted the protocol's STARTTLS command.
  void StartTls(int timeoutMs);
  bool IsOpen() const;
  // Drops the connection at once; unread input is discarded.
  void Close();
  // The verification failures the last negotiation overlooked because the account allows
  // invalid certificates; empty otherwise.
  const std::string& OverlookedCertificateProblems() const { return overlookedProblems_; }
  // Input that arrived but was not read yet.
  bool HasBufferedInput() const { return head_ < buffer_.size(); }

  // Sends the bytes and waits until they left; a failure closes the connection.
  void Send(std::string_view bytes);
  void SendLine(std::string_view line);
  // One line without its line end (LF, or CR LF). Returns false for a line over the limit:
  // its bytes are dropped as they arrive, so a huge line never sits in memory.
  bool ReadLine(std::string& line);
  // ReadLine that throws EMailLineTooLong for a line over the limit.
  std::string ReadReplyLine();
  // Exactly `count` bytes; the first `keep` of them are appended to `out`, the rest read
  // past, so a huge literal costs no memory but keeps the exchange in step.
  void ReadBytes(size_t count, std::string& out, size_t keep);
  // Waits up to `milliseconds` for input without taking any; false when none came. A
  // closed connection throws.
  bool WaitForInput(int milliseconds);

 private:
  void ConfigureTls();
  void OverlookProblemsIfAllowed();
  void NoteOverlookedProblems();
  [[noreturn]] void FailNegotiation();
  void WaitForData(long long deadlineMs);
  bool WaitForReadyRead(int milliseconds);
  void TakeArrived();
  void Compact();

  MailProtocol protocol_;
  std::unique_ptr<QSslSocket> socket_;
  std::string buffer_;  // received bytes not yet taken; they start at head_
  size_t head_ = 0;
  std::string host_;
  int port_ = 0;
  size_t maxLineLength_ = kDefaultMaxLineLength;
  int readTimeoutMs_ = kDefaultReadTimeoutMs;
  AccountSecurity security_ = AccountSecurity::Plain;
  bool allowInvalidCertificate_ = false;
  QList<QSslCertificate> extraCa_;
  std::string overlookedProblems_;
  const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace korvant
