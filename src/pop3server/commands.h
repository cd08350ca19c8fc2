// The command handlers of the local POP3 server. Each takes the session and the whole
// command line as read and yields the reply text (multi-line replies without their final
// CR LF, which the session loop adds).
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "pop3server/user_data.h"
#include "store/settings.h"

namespace korvant {

// What a session needs from outside; each is called on the session's thread.
struct SessionServices {
  std::function<Settings()> settings;               // a consistent snapshot
  std::function<void(const std::string&)> log;      // DebugLog
  std::function<void(int32_t milliseconds)> wait;   // the penalty wait; may end early when the peer leaves
};

struct Session {
  TUserData& data;
  const SessionServices& services;
};

using CommandHandler = std::string (*)(Session& session, const std::string& line);

std::string DoUser(Session& session, const std::string& line);
std::string DoPass(Session& session, const std::string& line);
std::string DoStat(Session& session, const std::string& line);
std::string DoList(Session& session, const std::string& line);
std::string DoUidl(Session& session, const std::string& line);
std::string DoRetr(Session& session, const std::string& line);
std::string DoDele(Session& session, const std::string& line);
std::string DoRset(Session& session, const std::string& line);
std::string DoTop(Session& session, const std::string& line);
std::string DoQuit(Session& session, const std::string& line);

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

// A line of a message as sent inside a multi-line reply (RFC 1939 byte-stuffing).
std::string Stuffed(const std::string& line);

}  // namespace korvant
