// A small blocking POP3 client (RFC 1939) for the fetch thread: greeting, APOP or
// USER/PASS, STAT, RETR with dot-unstuffing, DELE and QUIT, in the clear, after STLS
// (RFC 2595) or inside TLS from the first byte. It copes with CR LF and bare LF line ends,
// replies that arrive in pieces and lines over the length limit, and it gives up on a
// server that stays silent. Use it from one thread only (the one that connects).
#pragma once

#include <QList>
#include <QSslCertificate>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/settings.h"

class QSslSocket;

namespace korvant {

// Errors of the exchange. Report lines name the error by its class name.
class EPop3Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The server answered something other than "+OK"; the text is its reply line.
class EPop3ReplyError : public EPop3Error {
 public:
  using EPop3Error::EPop3Error;
};
class EPop3ConnectError : public EPop3Error {
 public:
  using EPop3Error::EPop3Error;
};
class EPop3ConnectionClosed : public EPop3Error {
 public:
  EPop3ConnectionClosed() : EPop3Error("Connection closed by the server.") {}
};
class EPop3NotConnected : public EPop3Error {
 public:
  EPop3NotConnected() : EPop3Error("Not connected.") {}
};
class EPop3ReadTimeout : public EPop3Error {
 public:
  using EPop3Error::EPop3Error;
};
class EPop3LineTooLong : public EPop3Error {
 public:
  using EPop3Error::EPop3Error;
};
// APOP needs the time stamp of the greeting; the server sent none.
class EPop3NoTimeStamp : public EPop3Error {
 public:
  EPop3NoTimeStamp() : EPop3Error("The greeting carries no APOP time stamp.") {}
};
class EPop3ProtocolError : public EPop3Error {
 public:
  using EPop3Error::EPop3Error;
};
// The server refused an OAuth log-in (AUTH XOAUTH2 or OAUTHBEARER); the text is its reply,
// with the error it sent as a challenge, if any.
class EPop3AuthRefused : public EPop3ReplyError {
 public:
  using EPop3ReplyError::EPop3ReplyError;
};

// The account asked for a protected connection and none could be made: the client did not
// log in. Retrying with another log-in command would meet the same server, so nobody retries.
class EPop3SecurityError : public EPop3Error {
 public:
  using EPop3Error::EPop3Error;
};
// The server's certificate failed verification (untrusted issuer, wrong name, expired...).
class EPop3CertificateError : public EPop3SecurityError {
 public:
  using EPop3SecurityError::EPop3SecurityError;
};
// The TLS negotiation itself failed, or the server broke the STLS exchange.
class EPop3TlsError : public EPop3SecurityError {
 public:
  using EPop3SecurityError::EPop3SecurityError;
};
// The server answered STLS with something other than "+OK".
class EPop3StartTlsRefused : public EPop3SecurityError {
 public:
  using EPop3SecurityError::EPop3SecurityError;
};

// How a connection is protected: the account's mode and certificate rule, the
// certificate authority files trusted besides the system's store, and how the log-in proves
// who the user is.
struct Pop3Security {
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

// "<...>" of a greeting, from the first "<" through the next ">"; empty when there is none.
std::string ApopTimeStamp(const std::string& greeting);

class Pop3Client {
 public:
  static constexpr size_t kDefaultMaxLineLength = 65536;
  static constexpr int kDefaultReadTimeoutMs = 120000;

  Pop3Client();
  ~Pop3Client();
  Pop3Client(const Pop3Client&) = delete;
  Pop3Client& operator=(const Pop3Client&) = delete;

  void SetAccount(std::string user, std::string password, std::string host, int port);
  // true: log in with APOP (digest of the greeting's time stamp); false: USER and PASS.
  void SetApop(bool apop) { apop_ = apop; }
  // Not empty: log in with this OAuth access token (SASL OAUTHBEARER when CAPA offers it,
  // else XOAUTH2) instead of APOP or USER/PASS, and only inside TLS.
  void SetOAuthToken(std::string accessToken) { oauthToken_ = std::move(accessToken); }
  // The SASL mechanism of the last OAuth log-in.
  const std::string& OAuthMechanism() const { return oauthMechanism_; }
  // Longest line (without its line end) a reply may hold.
  void SetMaxLineLength(size_t length) { maxLineLength_ = length; }
  // How long one reply line may take to arrive in full.
  void SetReadTimeout(int milliseconds) { readTimeoutMs_ = milliseconds; }
  // Plain, STLS or TLS; certificates are checked against the system's store plus `extraCa`,
  // with the host name as given to SetAccount.
  void SetSecurity(AccountSecurity mode, bool allowInvalidCertificate, QList<QSslCertificate> extraCa = {});

  // Opens the connection (TLS: and negotiates it), reads the greeting, sends STLS when
  // asked to, and logs in. Throws on any failure and leaves the connection closed; an
  // EPop3SecurityError means no log-in command was sent.
  void Connect(int timeoutMs);
  // A logged-in connection exists.
  bool Connected() const;
  const std::string& Greeting() const { return greeting_; }
  // The verification failures the last negotiation overlooked because the account allows
  // invalid certificates; empty otherwise.
  const std::string& OverlookedCertificateProblems() const { return overlookedProblems_; }

  // STAT: the number of waiting messages.
  int CheckMessages();
  // RETR: on "+OK" the message's lines (terminator removed, dot-stuffing undone) and true;
  // on any other reply false with the reply in `refusal`. A line over the limit makes it
  // throw EPop3LineTooLong after the rest of the message was read past, so the exchange
  // stays in step for the next command.
  bool Retrieve(int number, StringList& lines, std::string& refusal);
  // UIDL: message number -> unique id; nullopt when the server does not offer UIDL.
  std::optional<std::map<int, std::string>> UniqueIds();
  // DELE: throws EPop3ReplyError unless the server answers "+OK".
  void Delete(int number);
  // QUIT when connected, then close. Throws EPop3ReplyError when QUIT is refused.
  void Disconnect();

 private:
  void Close();
  void SendLine(const std::string& line);
  std::string ReadStatusLine();
  std::string Command(const std::string& line);
  bool ReadLine(std::string& line);
  void WaitForData(long long deadlineMs);
  void LogIn();
  void LogInWithOAuth();
  std::vector<std::string> SaslMechanisms();
  std::string AnswerSaslError(const std::string& challenge);
  void ConfigureTls();
  void OpenConnection(int timeoutMs);
  void StartTls(int timeoutMs);
  void OverlookProblemsIfAllowed();
  void NoteOverlookedProblems();
  [[noreturn]] void FailNegotiation();

  std::unique_ptr<QSslSocket> socket_;
  std::string buffer_;  // received bytes not yet taken; lines start at head_
  size_t head_ = 0;
  std::string user_, password_, host_;
  int port_ = 110;
  bool apop_ = false;
  std::string oauthToken_;
  std::string oauthMechanism_;
  bool loggedIn_ = false;
  size_t maxLineLength_ = kDefaultMaxLineLength;
  int readTimeoutMs_ = kDefaultReadTimeoutMs;
  std::string greeting_;
  AccountSecurity security_ = AccountSecurity::Plain;
  bool allowInvalidCertificate_ = false;
  QList<QSslCertificate> extraCa_;
  std::string overlookedProblems_;
};

}  // namespace korvant
