// Errors of an exchange with a remote mailbox, shared by the POP3 and IMAP clients. Report
// lines name an error by its protocol and kind ("EPop3ReadTimeout", "EImapConnectionClosed").
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace korvant {

enum class MailProtocol : uint8_t { Pop3, Imap };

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

// How a log-in ended, for whoever shows it to the user: the account check, the window's
// accounts grid.
enum class LogInResult : uint8_t {
  LoggedIn,
  Refused,      // the server answered the log-in with a refusal
  Unreachable,  // no answer: no connection, a time-out, a broken exchange
  Insecure,     // no trusted protected connection, so no log-in was sent
};

// The result an error of a log-in stands for.
LogInResult LogInResultOf(const std::exception& error);

// The first line of an error's text: servers may send more than one.
std::string FirstLineOf(const std::exception& error);

// "class name: message" of an exception, as report lines show errors.
std::string DescribeException(const std::exception& e);
std::string DescribeException(std::exception_ptr error);

}  // namespace korvant
