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
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "fetch/mail_connection.h"
#include "store/settings.h"

namespace korvant {

// APOP needs the time stamp of the greeting; the server sent none.
class EPop3NoTimeStamp : public EMailError {
 public:
  EPop3NoTimeStamp() : EMailError(MailProtocol::Pop3, "The greeting carries no APOP time stamp.") {}
 protected:
  const char* Kind() const override { return "NoTimeStamp"; }
};

// "<...>" of a greeting, from the first "<" through the next ">"; empty when there is none.
std::string ApopTimeStamp(const std::string& greeting);

class Pop3Client {
 public:
  static constexpr size_t kDefaultMaxLineLength = MailConnection::kDefaultMaxLineLength;
  static constexpr int kDefaultReadTimeoutMs = MailConnection::kDefaultReadTimeoutMs;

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
  void SetMaxLineLength(size_t length) { connection_.SetMaxLineLength(length); }
  // How long one reply line may take to arrive in full.
  void SetReadTimeout(int milliseconds) { connection_.SetReadTimeout(milliseconds); }
  // Plain, STLS or TLS; certificates are checked against the system's store plus `extraCa`,
  // with the host name as given to SetAccount.
  void SetSecurity(AccountSecurity mode, bool allowInvalidCertificate, QList<QSslCertificate> extraCa = {}) {
    connection_.SetSecurity(mode, allowInvalidCertificate, std::move(extraCa));
  }

  // Opens the connection (TLS: and negotiates it), reads the greeting, sends STLS when
  // asked to, and logs in. Throws on any failure and leaves the connection closed; an
  // EMailSecurityError means no log-in command was sent.
  void Connect(int timeoutMs);
  // A logged-in connection exists.
  bool Connected() const;
  const std::string& Greeting() const { return greeting_; }
  // The verification failures the last negotiation overlooked because the account allows
  // invalid certificates; empty otherwise.
  const std::string& OverlookedCertificateProblems() const { return connection_.OverlookedCertificateProblems(); }

  // STAT: the number of waiting messages.
  int CheckMessages();
  // RETR: on "+OK" the message's lines (terminator removed, dot-stuffing undone) appended to
  // `text`, each ending in CR LF, and true; on any other reply false with the reply in
  // `refusal`. A line over the limit makes it throw EMailLineTooLong (with `text` as it was)
  // after the rest of the message was read past, so the exchange stays in step.
  bool Retrieve(int number, std::string& text, std::string& refusal);
  // UIDL: message number -> unique id; nullopt when the server does not offer UIDL.
  std::optional<std::map<int, std::string>> UniqueIds();
  // DELE: throws EMailReplyError unless the server answers "+OK".
  void Delete(int number);
  // QUIT when connected, then close. Throws EMailReplyError when QUIT is refused.
  void Disconnect();

 private:
  void Close();
  std::string Command(const std::string& line);
  void LogIn();
  void LogInWithOAuth();
  std::vector<std::string> SaslMechanisms();
  std::string AnswerSaslError(const std::string& challenge);
  void StartTls(int timeoutMs);

  MailConnection connection_{MailProtocol::Pop3};
  std::string user_, password_;
  bool apop_ = false;
  std::string oauthToken_;
  std::string oauthMechanism_;
  bool loggedIn_ = false;
  std::string greeting_;
};

}  // namespace korvant
