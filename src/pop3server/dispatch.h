// The command table of the local POP3 server and the dispatch of one command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pop3server/commands.h"

namespace korvant {

// What one turn of the session loop does after reading a line.
struct TurnOutcome {
  std::optional<Reply> reply;  // sent as one line (and its body); none: nothing is sent
  bool closeConnection = false;
};

// True when the line starts with `name`, ignoring letter case ("USERX" counts as USER).
bool MatchCommand(std::string_view name, std::string_view line);

// Runs the line in the session's state through the command table.
TurnOutcome DispatchCommand(Session& session, const std::string& line);

// The turn for a line longer than the server reads.
TurnOutcome DispatchOverlongLine(const Session& session);

}  // namespace korvant
