// The command handlers of the local POP3 server. Each takes the session and the whole
// command line as read and yields the reply text (multi-line replies without their final
// CR LF, which the session loop adds); RETR and TOP yield their status line and the
// message body that the session loop streams after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "pop3server/served_message.h"
#include "pop3server/user_data.h"
#include "store/settings.h"

namespace korvant {

enum class LoginFailure { EmptyUsername, EmptyPassword, WrongPassword };

// What a session needs from outside; each is called on the session's thread.
struct SessionServices {
  std::function<Settings()> settings;               // a consistent snapshot
  std::function<void(const std::string&)> log;      // DebugLog
  std::function<void(int32_t milliseconds)> wait;   // the penalty wait; may end early when the peer leaves
  // Records a failed log-in of this client (the user name as given, never the password)
  // and says how long its answer must wait.
  std::function<std::chrono::milliseconds(LoginFailure why, const std::string& user)> loginFailed;
  // The client sent USER: it is logging in, and is not closed to make room for a moment.
  std::function<void()> userSent;
  // Waits until this client's password may be checked (the penalty of its address); false
  // when the client left meanwhile, and then nothing is checked.
  std::function<bool()> awaitLoginTurn;
  // The log-in succeeded: takes the maildrop for this session; false while another holds it.
  std::function<bool()> takeMaildrop;
  bool tlsOffered = false;   // STLS can be started (the server has a certificate)
  bool fromNetwork = false;  // the client's address lies beyond this computer
};

struct Session {
  TUserData& data;
  const SessionServices& services;
};

// What the session loop does once a reply is sent.
enum class AfterReply { Continue, Close, StartTls };

struct Reply {
  Reply(std::string text, AfterReply after = AfterReply::Continue)  // NOLINT: every plain answer is a text
      : text(std::move(text)), after(after) {}
  Reply(const char* text) : text(text) {}  // NOLINT
  Reply(std::string status, std::unique_ptr<MessageBody> body) : text(std::move(status)), body(std::move(body)) {}

  std::string text;
  std::unique_ptr<MessageBody> body;  // sent after the text's line, closing "." included
  AfterReply after = AfterReply::Continue;
};

using CommandHandler = Reply (*)(Session& session, const std::string& line);

Reply DoUser(Session& session, const std::string& line);
Reply DoPass(Session& session, const std::string& line);
Reply DoStat(Session& session, const std::string& line);
Reply DoList(Session& session, const std::string& line);
Reply DoUidl(Session& session, const std::string& line);
Reply DoRetr(Session& session, const std::string& line);
Reply DoDele(Session& session, const std::string& line);
Reply DoRset(Session& session, const std::string& line);
Reply DoTop(Session& session, const std::string& line);
Reply DoQuit(Session& session, const std::string& line);
Reply DoCapa(Session& session, const std::string& line);
Reply DoStls(Session& session, const std::string& line);
Reply DoNoop(Session& session, const std::string& line);

// Whether USER and PASS are refused: the client is on the network, the session is not
// inside TLS, and the settings require TLS there.
bool PlainLoginRefused(const Session& session);

// The reply to a client that arrives, or logs in, while another session reads the mail.
inline constexpr const char* kMaildropInUse = "-ERR [IN-USE] Another session is reading this mail; try again later";

// The reply as one text, its body read whole (the form a test or a tool compares).
std::string WholeReply(Reply& reply);

// Thrown by a handler for an error that the protocol answers with silence (a message file
// that exists but cannot be opened); the session loop ends the turn without a reply.
class ECommandFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- Shared pieces, public for their tests ---------------------------------------------

// The command line from its fifth character on, trimmed.
std::string CommandArgument(const std::string& line);

// An integer, or -1 for text that is not one (or does not fit 32 bits).
int32_t MessageNumberOf(const std::string& text);

}  // namespace korvant
