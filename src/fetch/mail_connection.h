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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/mail_errors.h"
#include "store/settings.h"

class QSslSocket;

namespace korvant {

// How a connection is protected: the account's mode and certificate rule, the certificate
// authority files trusted besides the system's store, and how the log-in proves who the
// user is.
struct ConnectionSecurity {
  AccountSecurity mode = AccountSecurity::Plain;
  bool allowInvalidCertificate = false;
  std::vector<std::string> extraCaFiles;
  AccountAuth auth = AccountAuth::Password;
};

// An OAuth token opens the whole mailbox (and often more of the user's services): it never goes
// over a connection whose certificate failed verification, whatever the account says.
inline bool AcceptsInvalidCertificate(const Account& account) {
  return account.allowInvalidCertificate && account.auth != AccountAuth::OAuth2 &&
         account.security != AccountSecurity::Plain;
}
inline constexpr const char* kOAuthNeedsVerifiedCertificateText =
    "an OAuth account never accepts a certificate that fails verification: its token would go to "
    "whoever holds the connection";

struct CaCertificates {
  QList<QSslCertificate> certificates;
  std::vector<std::string> problems;  // one line per file that added nothing
};
// Reads PEM certificate files (each may hold several certificates).
CaCertificates LoadCaCertificates(const std::vector<std::string>& files);

// The slowest counted bytes (an IMAP message text) may arrive: at least `bytesPerSecond` on
// average over every `windowMs` once the first window has passed. A large message on a slow
// link still comes; a trickle that would hold the account for days does not. A window of 0
// turns the check off.
struct MinimumRate {
  size_t bytesPerSecond = 1024;
  int windowMs = 60000;
};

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
  void SetMinimumRate(MinimumRate rate) { minimumRate_ = rate; }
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
  // Before a bearer token is sent: throws EMailSecurityError unless the connection is TLS with
  // a certificate that passed verification (whoever else holds the connection gets the token).
  void RequireFitForToken() const;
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
  // past, so a huge literal costs no memory but keeps the exchange in step. Each piece must
  // come within the read time-out and all of them at the minimum rate, or the connection is
  // closed with EMailReadTimeout.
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
  bool TakeArrivingBefore(long long deadlineMs);
  [[noreturn]] void FailReadTimeout();
  [[noreturn]] void FailTooSlow(size_t windowBytes, uint64_t read, uint64_t total);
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
  MinimumRate minimumRate_;
  AccountSecurity security_ = AccountSecurity::Plain;
  bool allowInvalidCertificate_ = false;
  QList<QSslCertificate> extraCa_;
  std::string overlookedProblems_;
  const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace korvant
