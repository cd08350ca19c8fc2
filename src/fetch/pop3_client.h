// A small blocking POP3 client (RFC 1939) for the fetch thread: greeting, APOP or
// USER/PASS, STAT, RETR with dot-unstuffing, DELE and QUIT. It copes with CR LF and bare
// LF line ends, replies that arrive in pieces and lines over the length limit, and it gives
// up on a server that stays silent. Use it from one thread only (the one that connects).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/text.h"

class QTcpSocket;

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
  // Longest line (without its line end) a reply may hold.
  void SetMaxLineLength(size_t length) { maxLineLength_ = length; }
  // How long one reply line may take to arrive in full.
  void SetReadTimeout(int milliseconds) { readTimeoutMs_ = milliseconds; }

  // Opens the connection, reads the greeting and logs in. Throws on any failure and
  // leaves the connection closed.
  void Connect(int timeoutMs);
  // A logged-in connection exists.
  bool Connected() const;
  const std::string& Greeting() const { return greeting_; }

  // STAT: the number of waiting messages.
  int CheckMessages();
  // RETR: on "+OK" the message's lines (terminator removed, dot-stuffing undone) and true;
  // on any other reply false with the reply in `refusal`. A line over the limit makes it
  // throw EPop3LineTooLong after the rest of the message was read past, so the exchange
  // stays in step for the next command.
  bool Retrieve(int number, StringList& lines, std::string& refusal);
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

  std::unique_ptr<QTcpSocket> socket_;
  std::string buffer_;  // received bytes not yet taken; lines start at head_
  size_t head_ = 0;
  std::string user_, password_, host_;
  int port_ = 110;
  bool apop_ = false;
  bool loggedIn_ = false;
  size_t maxLineLength_ = kDefaultMaxLineLength;
  int readTimeoutMs_ = kDefaultReadTimeoutMs;
  std::string greeting_;
};

}  // namespace korvant
