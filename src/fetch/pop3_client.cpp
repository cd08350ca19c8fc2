/*
 * Carries out the POP3 exchange over a MailConnection. Connect closes any old connection, opens,
 * reads the greeting, runs STLS when the security mode asks for it and logs in; any failure there
 * closes again before rethrowing. Command sends one line and throws unless the reply starts with
 * "+OK", while Retrieve and UniqueIds read their multi-line replies up to the lone "." themselves,
 * reading past overlong lines so the next reply stays in step. Disconnect sends QUIT only while
 * logged in.
 */
#include "fetch/pop3_client.h"

#include <limits>
#include <utility>

#include "base/digest.h"

namespace korvant {

namespace {
constexpr MailProtocol kPop3 = MailProtocol::Pop3;

// Only the first three bytes count; a shorter reply or "-ERR" is a refusal.
bool IsOk(const std::string& reply) { return reply.compare(0, 3, "+OK") == 0; }
}  // namespace

// "+OK ready <12.34@h>" gives "<12.34@h>", brackets included.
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
  connection_.SetEndpoint(std::move(host), port);
}

void Pop3Client::Close() {
  loggedIn_ = false;
  connection_.Close();
}

bool Pop3Client::Connected() const { return loggedIn_ && connection_.IsOpen(); }

void Pop3Client::Connect(int timeoutMs) {
  // A reused client starts without an old connection or logged-in flag.
  Close();
  try {
    connection_.Open(timeoutMs);
    greeting_ = connection_.ReadReplyLine();
    if (!IsOk(greeting_)) throw EMailReplyError(kPop3, greeting_);
    if (connection_.Security() == AccountSecurity::StartTls) StartTls(timeoutMs);
    LogIn();
  } catch (...) {
    Close();
    throw;
  }
}

// RFC 2595: STLS in the authorization state, then the negotiation; nothing of the log-in
// travels before it succeeded.
void Pop3Client::StartTls(int timeoutMs) {
  connection_.SendLine("STLS");
  const std::string reply = connection_.ReadReplyLine();
  if (!IsOk(reply)) {
    // QUIT is only a courtesy here; its failure is swallowed so the STLS refusal is what gets
    // thrown.
    try {
      connection_.SendLine("QUIT");
    } catch (...) {
      // the refusal is what gets reported
    }
    throw EMailStartTlsRefused(kPop3, "The server does not offer STLS: " + reply);
  }
  // Whatever came after the "+OK" travelled unprotected and could be forged.
  if (connection_.HasBufferedInput())
    throw EMailTlsError(kPop3, "The server sent more than \"+OK\" before the TLS negotiation.");
  connection_.StartTls(timeoutMs);
}

void Pop3Client::LogIn() {
  if (!oauthToken_.empty()) {
    LogInWithOAuth();  // pop3_client_sasl.cpp
    return;
  }
  if (apop_) {
    const std::string stamp = ApopTimeStamp(greeting_);
    // APOP without a time stamp throws before any log-in command is sent.
    if (stamp.empty()) throw EPop3NoTimeStamp();
    // The digest is of the time stamp followed by the password, so the password itself never
    // travels.
    Command("APOP " + user_ + " " + Md5Hex(stamp + password_));
  } else {
    Command("USER " + user_);
    Command("PASS " + password_);
  }
  // Reached only when every command got "+OK", since Command throws otherwise.
  loggedIn_ = true;
}

int Pop3Client::CheckMessages() {
  const std::string reply = Command("STAT");
  // "+OK nn mm": the first number counts the messages.
  size_t pos = 3;
  while (pos < reply.size() && reply[pos] == ' ') ++pos;
  long long count = 0;
  const size_t digitsStart = pos;
  // The loop stops once count passes INT_MAX, so "+OK 2147483648 0" ends at 2147483648 and throws
  // instead of overflowing.
  while (pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9' && count <= std::numeric_limits<int>::max())
    count = count * 10 + (reply[pos++] - '0');
  // A reply with no digits, such as "+OK" alone, throws as well.
  if (pos == digitsStart || count > std::numeric_limits<int>::max())
    throw EMailProtocolError(kPop3, "Unreadable STAT reply: " + reply);
  return static_cast<int>(count);
}

bool Pop3Client::Retrieve(int number, std::string& text, std::string& refusal) {
  // The length before this message, so an overlong line can undo only this message's part.
  const size_t before = text.size();
  connection_.SendLine("RETR " + std::to_string(number));
  const std::string reply = connection_.ReadReplyLine();
  if (!IsOk(reply)) {
    refusal = reply;
    return false;
  }
  bool tooLong = false;
  for (std::string line;;) {
    if (!connection_.ReadLine(line)) {
      tooLong = true;  // keep reading to the terminator so the next command meets its own reply
      continue;
    }
    if (line == ".") break;
    // Dot-unstuffing: "..x" is stored as ".x"; every line gets CR LF whatever line end it arrived
    // with.
    if (!tooLong) text.append(line, line.starts_with('.') ? 1 : 0).append("\r\n");
  }
  if (tooLong) {
    text.resize(before);
    throw EMailLineTooLong(kPop3, "Message " + std::to_string(number) + " has a line longer than " +
                                      std::to_string(connection_.MaxLineLength()) + " bytes.");
  }
  return true;
}

std::optional<std::map<int, std::string>> Pop3Client::UniqueIds() {
  connection_.SendLine("UIDL");
  if (!IsOk(connection_.ReadReplyLine())) return std::nullopt;
  std::map<int, std::string> ids;
  for (std::string line;;) {
    if (!connection_.ReadLine(line)) continue;  // an overlong line names no id we could use
    if (line == ".") break;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    // "3 abc" gives ids[3] = "abc"; a line whose number does not parse is skipped, and a repeated
    // number keeps the last id.
    const auto number = ParseInt32(line.substr(0, blank));
    const std::string id = Trim(line.substr(blank + 1));
    if (number && !id.empty()) ids[*number] = id;
  }
  return ids;
}

void Pop3Client::Delete(int number) { Command("DELE " + std::to_string(number)); }

void Pop3Client::Disconnect() {
  // Without a log-in there is no QUIT, only the close.
  if (!Connected()) {
    Close();
    return;
  }
  try {
    connection_.SendLine("QUIT");
    const std::string reply = connection_.ReadReplyLine();
    // Closed before the reply is judged, so a refused QUIT still leaves the client closed.
    Close();
    if (!IsOk(reply)) throw EMailReplyError(kPop3, reply);
  } catch (...) {
    Close();
    throw;
  }
}

std::string Pop3Client::Command(const std::string& line) {
  connection_.SendLine(line);
  std::string reply = connection_.ReadReplyLine();
  if (!IsOk(reply)) throw EMailReplyError(kPop3, reply);
  return reply;
}

}  // namespace korvant
