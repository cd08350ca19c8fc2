/*
 * Dispatches one POP3 command line. FindCommand picks the first table row whose name the line
 * starts with, ignoring case, or else the catch-all row. The session's state then picks one of
 * that row's cells, which either runs the row's handler or sends a fixed error reply. In Update no
 * command runs at all: any line, even an overlong one, sends nothing and closes the connection.
 */
#include "pop3server/dispatch.h"

#include <array>

namespace korvant {

namespace {
// What a command does in one session state.
struct Cell {
  // RunHandler calls the row's handler; Answer sends `answer` as the whole reply.
  enum class Kind : uint8_t { RunHandler, Answer } kind;
  const char* answer = nullptr;
};

// Leaves `answer` null, which is fine because Apply reads it only for Answer cells.
constexpr Cell kRun{Cell::Kind::RunHandler};
constexpr Cell Answer(const char* text) { return {Cell::Kind::Answer, text}; }

constexpr const char* kNotImplemented = "-ERR Command not implemented";
constexpr const char* kInvalidState = "-ERR Invalid state for this command";
constexpr const char* kLoginFirst = "-ERR Please login first";
constexpr const char* kInvalidCommand = "-ERR Invalid command";
constexpr const char* kUnknownState = "-ERR Unknown state";
constexpr const char* kLineTooLong = "-ERR Command line too long";

struct CommandRow {
  std::string_view name;
  CommandHandler handler;
  // One cell per state, so the same command can run in one state and be refused in the other.
  Cell authorization;
  Cell transaction;
  // In Update every line closes the connection.
};

// Tested in this order; the first name the line starts with decides. QUIT answers and
// closes in either state (RFC 1939); CAPA, STLS and NOOP come from RFC 2449, 2595 and 1939.
constexpr std::array<CommandRow, 14> kCommands{{
    {"APOP", nullptr, Answer(kNotImplemented), Answer(kNotImplemented)},
    {"USER", DoUser, kRun, Answer(kInvalidState)},
    {"PASS", DoPass, kRun, Answer(kInvalidState)},
    {"STAT", DoStat, Answer(kLoginFirst), kRun},
    {"LIST", DoList, Answer(kLoginFirst), kRun},
    {"UIDL", DoUidl, Answer(kLoginFirst), kRun},
    {"RETR", DoRetr, Answer(kLoginFirst), kRun},
    {"DELE", DoDele, Answer(kLoginFirst), kRun},
    {"RSET", DoRset, Answer(kLoginFirst), kRun},
    {"TOP", DoTop, Answer(kLoginFirst), kRun},
    {"QUIT", DoQuit, kRun, kRun},
    {"CAPA", DoCapa, kRun, kRun},
    {"STLS", DoStls, kRun, Answer(kInvalidState)},
    {"NOOP", DoNoop, Answer(kLoginFirst), kRun},
}};

// Both cells answer, so its null handler is never called; an empty or unknown line such as "HELO"
// ends here.
constexpr CommandRow kAnythingElse{"", nullptr, Answer(kInvalidCommand), Answer(kInvalidCommand)};

const CommandRow& FindCommand(std::string_view line) {
  for (const auto& row : kCommands) {
    // Matching is by prefix, so "LISTX 1" finds LIST, and a name that began a later name would
    // shadow it.
    if (MatchCommand(row.name, line)) return row;
  }
  return kAnythingElse;
}

TurnOutcome Apply(const Cell& cell, const CommandRow& row, Session& session, const std::string& line) {
  switch (cell.kind) {
    // Every row with a RunHandler cell has a non-null handler, which this call depends on.
    case Cell::Kind::RunHandler: return {row.handler(session, line)};
    case Cell::Kind::Answer: return {Reply(cell.answer)};
  }
  // Reached only for a kind outside the enum: nothing is sent and the connection stays open.
  return {};
}
}  // namespace

bool MatchCommand(std::string_view name, std::string_view line) { return StartsWithCaseless(line, name); }

TurnOutcome DispatchCommand(Session& session, const std::string& line) {
  const CommandRow& row = FindCommand(line);
  switch (session.data.GetState()) {
    case SessionState::Authorization: return Apply(row.authorization, row, session, line);
    case SessionState::Transaction: return Apply(row.transaction, row, session, line);
    // No reply, but the connection closes.
    case SessionState::Update: return {std::nullopt, true};
  }
  // Only for a state value outside the enum; the connection stays open.
  return {Reply(kUnknownState)};
}

TurnOutcome DispatchOverlongLine(const Session& session) {
  if (session.data.GetState() == SessionState::Update) return {std::nullopt, true};
  return {Reply(kLineTooLong)};
}

}  // namespace korvant
