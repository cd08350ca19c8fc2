/*
 * The POP3 command handlers: each takes the argument from the command line, checks any message
 * number against the session's maildrop, and returns a Reply whose text, optional body and
 * after-action the session loop carries out. A log-in takes USER, then PASS. PASS waits for the
 * client's turn through the session services, compares the name and password with a settings
 * snapshot, then takes the maildrop; a failure waits out its penalty before the answer goes back.
 * DELE only marks entries, RSET clears the marks, and QUIT removes the marked files. RETR and TOP
 * open the message through ServedMessage and hand it to a MessageBody for streaming.
 */
#include "pop3server/commands.h"

#include <filesystem>
#include <optional>

#include "pop3server/served_message.h"

namespace korvant {

namespace {
constexpr const char* kEmptyUsername = "-ERR Empty username";
constexpr const char* kEmptyPassword = "-ERR Empty password";
constexpr const char* kLoginSuccess = "+OK Login success";
constexpr const char* kLoginFailed = "-ERR Login failed";
constexpr const char* kMarkedDeleted = "-ERR no such message, message is marked as deleted";
constexpr const char* kInvalidFormat = "-ERR no such message, message is of invalid format";
constexpr const char* kInternalError = "-ERR no such message, unknown internal error has occured";
constexpr const char* kUndecodable = "-ERR no such message, unable to decode encrypted message file";
constexpr const char* kGoodbye = "+OK See you later, alligator";
// Our own answers where the protocol leaves the reply open.
constexpr const char* kInvalidNumber = "-ERR no such message, invalid message number";
constexpr const char* kEmptyFile = "-ERR no such message, message file is empty";
constexpr const char* kTopNeedsCount = "-ERR TOP needs a message number and a line count";
constexpr const char* kBeginTls = "+OK Begin TLS negotiation";
constexpr const char* kAlreadySecured = "-ERR This session already runs inside TLS";
constexpr const char* kNoTls = "-ERR TLS is not available: the server has no usable certificate";
constexpr const char* kTlsFirst = "-ERR [AUTH] Log-ins through the network need TLS: send STLS first";
constexpr const char* kTlsMissing =
    "-ERR [AUTH] Log-ins through the network need TLS, which this server cannot offer (no usable certificate)";

// Counts every entry, deleted ones included: with 3 entries, asking for message 5 gives "only 3
// messages in maildrop".
std::string RangeAnswer(size_t entries) {
  return "-ERR no such message, only " + std::to_string(entries) + " messages in maildrop";
}

// The answer for a number from 1 up that names no live message; nullopt when it names one.
std::optional<std::string> RangeOrDeletedAnswer(const TUserData& data, int32_t number) {
  // Callers must pass a number of at least 1 (RejectNumber, and the number > 0 tests in LIST and
  // UIDL); the size_t cast would wrap anything smaller.
  if (static_cast<size_t>(number) > data.Entries()) return RangeAnswer(data.Entries());
  // Deleted entries keep their place, so message numbers stay the same for the whole session.
  if (data.Maildrop[static_cast<size_t>(number) - 1].deleted) return kMarkedDeleted;
  return std::nullopt;
}

// Checks a number that must name a live message (RETR, DELE, TOP).
std::optional<std::string> RejectNumber(const TUserData& data, int32_t number) {
  // MessageNumberOf yields -1 for text that is not a number, so text, 0 and negative numbers all
  // get this answer.
  if (number < 1) return kInvalidNumber;
  return RangeOrDeletedAnswer(data, number);
}

// Only for numbers already checked: message n is element n - 1.
MaildropEntry& EntryOf(TUserData& data, int32_t number) { return data.Maildrop[static_cast<size_t>(number) - 1]; }

// Puts CR LF before each line and ends with CR LF "." without its own line end: "+OK" with {"1
// 120"} gives "+OK\r\n1 120\r\n.", and an empty list gives "+OK\r\n.".
std::string MultiLineReply(std::string status, const StringList& lines) {
  for (const auto& line : lines) {
    status += "\r\n";
    status += line;
  }
  status += "\r\n.";
  return status;
}

struct LiveTotals {
  size_t count = 0;
  int64_t octets = 0;
};

// Only entries not marked deleted count, so STAT and LIST leave out what DELE marked.
LiveTotals Totals(const TUserData& data) {
  LiveTotals totals;
  for (const auto& entry : data.Maildrop) {
    if (entry.deleted) continue;
    ++totals.count;
    totals.octets += entry.octets;
  }
  return totals;
}

// Without a loginFailed service there is no delay. The wait happens before the handler returns, so
// the client sees the refusal only after its penalty.
void WaitPenalty(Session& session, LoginFailure why) {
  const auto delay = session.services.loginFailed ? session.services.loginFailed(why, session.data.GivenUser)
                                                  : std::chrono::milliseconds(0);
  if (delay.count() > 0) session.services.wait(static_cast<int32_t>(delay.count()));
}

// Opens a message for RETR or TOP; either the message or the reply that refuses it.
struct OpenedForReply {
  ServedMessage message;
  std::optional<std::string> refusal;
};

// A missing file and an undecodable one are refused with a reply. An unreadable one throws, so the
// turn ends without a reply. A file with no lines is refused only when it is not encrypted.
OpenedForReply OpenForReply(const MaildropEntry& entry) {
  ServedMessage message = ServedMessage::Open(entry.path);
  switch (message.Status()) {
    case ServedStatus::Missing: return {{}, kInternalError};
    case ServedStatus::Unreadable: throw ECommandFailed("Unable to open " + entry.path);
    case ServedStatus::Undecodable: return {{}, kUndecodable};
    case ServedStatus::Ok: break;
  }
  if (!message.HasLines() && !message.Encrypted()) return {{}, kEmptyFile};
  return {std::move(message), std::nullopt};
}
}  // namespace

// Command names are four letters, so the argument starts at the fifth character: "RETR 3" gives
// "3", and a bare "USER" gives "".
std::string CommandArgument(const std::string& line) { return line.size() > 4 ? Trim(line.substr(4)) : std::string(); }

int32_t MessageNumberOf(const std::string& text) { return ParseInt32(text).value_or(-1); }

// The body's text is appended after a CR LF, and then its last two characters are dropped so the
// text ends at the ".".
std::string WholeReply(Reply& reply) {
  std::string text = reply.text;
  if (!reply.body) return text;
  text += "\r\n";
  reply.body->SendTo([&text](std::string_view bytes) {
    text.append(bytes);
    return true;
  });
  text.resize(text.size() - 2);  // the closing "." without its line end, as every reply text
  return text;
}

// With no settings service the log-in is never refused for lack of TLS.
bool PlainLoginRefused(const Session& session) {
  return session.services.fromNetwork && !session.data.Secured && session.services.settings &&
         session.services.settings().RequireTlsFromNetwork;
}

namespace {
// tlsOffered picks between asking for STLS first and saying that TLS cannot be had here.
std::optional<Reply> PlainLoginRefusal(const Session& session) {
  if (!PlainLoginRefused(session)) return std::nullopt;
  return Reply(session.services.tlsOffered ? kTlsFirst : kTlsMissing);
}
}  // namespace

Reply DoUser(Session& session, const std::string& line) {
  if (auto refusal = PlainLoginRefusal(session)) return std::move(*refusal);
  const std::string argument = CommandArgument(line);
  std::string name = argument;
  std::string modifier;
  // The part after the first "+" is the modifier: "bob+x" gives the name "bob" and the modifier
  // "X", while "+bob" stays whole as the name.
  const size_t plus = argument.find('+');
  if (plus != std::string::npos && plus > 0) {  // a leading "+" belongs to the name
    name = argument.substr(0, plus);
    modifier = UpperCase(argument.substr(plus + 1));
  }
  // The name can only be empty when there is no argument, since a "+" at the start stays in it;
  // GivenUser then keeps its old value.
  if (name.empty()) {
    WaitPenalty(session, LoginFailure::EmptyUsername);
    return kEmptyUsername;
  }
  session.data.GivenUser = name;
  session.data.SetViewMode(modifier);
  // Marks the client as logging in, so it is not closed to make room while its PASS is on the way.
  if (session.services.userSent) session.services.userSent();
  return "+OK Username " + name + session.data.ViewModeText() + " sounds cool";
}

Reply DoPass(Session& session, const std::string& line) {
  // Too late for this password, which crossed the network already; it is not checked, so
  // the client learns nothing from it, and it is told how to protect the next.
  if (auto refusal = PlainLoginRefusal(session)) return std::move(*refusal);
  const std::string argument = CommandArgument(line);
  if (argument.empty()) {
    WaitPenalty(session, LoginFailure::EmptyPassword);
    return kEmptyPassword;
  }
  session.data.GivenPassword = argument;
  // A client that left is never checked: the exception ends the turn without a reply.
  if (session.services.awaitLoginTurn && !session.services.awaitLoginTurn())
    throw ECommandFailed("the client left before its password was checked");
  // The settings are read after the wait, so a password changed meanwhile is the one compared.
  const Settings settings = session.services.settings();
  if (session.data.GivenUser == settings.UsernameEdit && session.data.GivenPassword == settings.PasswordEdit) {
    // Another session holds the maildrop: the connection is closed and this session never leaves
    // Authorization.
    if (session.services.takeMaildrop && !session.services.takeMaildrop()) return {kMaildropInUse, AfterReply::Close};
    session.data.SetState(SessionState::Transaction);
    return kLoginSuccess;
  }
  // A wrong name and a wrong password get the same answer and the same penalty.
  WaitPenalty(session, LoginFailure::WrongPassword);
  return kLoginFailed;
}

// Two live messages of 100 and 250 octets give "+OK 2 350".
Reply DoStat(Session& session, const std::string&) {
  const LiveTotals totals = Totals(session.data);
  return "+OK " + std::to_string(totals.count) + " " + std::to_string(totals.octets);
}

Reply DoList(Session& session, const std::string& line) {
  TUserData& data = session.data;
  const int32_t number = MessageNumberOf(CommandArgument(line));
  // Any argument that is not a positive number, no argument included, lists every live message.
  if (number > 0) {
    if (auto refusal = RangeOrDeletedAnswer(data, number)) return *refusal;
    return "+OK " + std::to_string(number) + " " + std::to_string(EntryOf(data, number).octets);
  }
  const LiveTotals totals = Totals(data);
  if (totals.count == 0) return MultiLineReply("+OK maildrop empty", {});
  StringList lines;
  for (size_t i = 0; i < data.Entries(); ++i) {
    // Numbers are maildrop positions, so a deleted message leaves a gap: "1 …", "3 …".
    if (!data.Maildrop[i].deleted) lines.push_back(std::to_string(i + 1) + " " + std::to_string(data.Maildrop[i].octets));
  }
  return MultiLineReply(
      "+OK " + std::to_string(totals.count) + " messages (" + std::to_string(totals.octets) + " octets)", lines);
}

Reply DoUidl(Session& session, const std::string& line) {
  TUserData& data = session.data;
  const int32_t number = MessageNumberOf(CommandArgument(line));
  if (number > 0) {
    if (auto refusal = RangeOrDeletedAnswer(data, number)) return *refusal;
    const std::string id = UniqueIdOfPath(EntryOf(data, number).path);
    // A single bad identifier is an error, but the full listing below simply leaves such entries
    // out.
    if (!IsValidUniqueId(id)) return kInvalidFormat;
    return "+OK " + std::to_string(number) + " " + id;
  }
  StringList lines;
  for (size_t i = 0; i < data.Entries(); ++i) {
    if (data.Maildrop[i].deleted) continue;
    const std::string id = UniqueIdOfPath(data.Maildrop[i].path);
    if (IsValidUniqueId(id)) lines.push_back(std::to_string(i + 1) + " " + id);
  }
  return MultiLineReply("+OK", lines);
}

Reply DoRetr(Session& session, const std::string& line) {
  const int32_t number = MessageNumberOf(CommandArgument(line));
  if (auto refusal = RejectNumber(session.data, number)) return *refusal;
  const MaildropEntry& entry = EntryOf(session.data, number);
  OpenedForReply opened = OpenForReply(entry);
  if (opened.refusal) return *opened.refusal;
  // Tells MessageBody whether the text already ends with its own dot line. Only a decoded text
  // whose first line starts with "X-KORVANT" is served without one.
  bool withoutFinalDot = true;
  if (!opened.message.EndsWithDot()) {
    // A decoded text without its final line is still served when it is one of ours.
    if (!opened.message.HasLines() || !opened.message.FirstLineStartsWith("X-KORVANT")) return kUndecodable;
    withoutFinalDot = false;
  }
  // The size comes from the maildrop entry, not from the opened file.
  return {"+OK " + std::to_string(entry.octets) + " octets",
          std::make_unique<MessageBody>(std::move(opened.message), withoutFinalDot)};
}

Reply DoDele(Session& session, const std::string& line) {
  const int32_t number = MessageNumberOf(CommandArgument(line));
  if (auto refusal = RejectNumber(session.data, number)) return *refusal;
  // Only a mark: QUIT removes the file and RSET undoes it, and deleting the same message again is
  // refused as marked deleted.
  EntryOf(session.data, number).deleted = true;
  return "+OK message " + std::to_string(number) + " deleted";
}

Reply DoRset(Session& session, const std::string& line) {
  for (auto& entry : session.data.Maildrop) entry.deleted = false;
  // Answers as STAT does, now counting every message again.
  return DoStat(session, line);
}

Reply DoTop(Session& session, const std::string& line) {
  const std::string argument = CommandArgument(line);
  const size_t blank = argument.find(' ');
  // "TOP 3" without a line count is refused before the number is looked at.
  if (blank == std::string::npos) return kTopNeedsCount;
  const int32_t number = MessageNumberOf(Trim(argument.substr(0, blank)));
  // A line count that is not a number becomes 0.
  const int32_t lineCount = ParseInt32(Trim(argument.substr(blank))).value_or(0);
  if (auto refusal = RejectNumber(session.data, number)) return *refusal;
  OpenedForReply opened = OpenForReply(EntryOf(session.data, number));
  if (opened.refusal) return *opened.refusal;
  // Unlike RETR, this allows no text without its final dot line.
  if (!opened.message.EndsWithDot()) return kUndecodable;
  return {"+OK topmost " + std::to_string(lineCount) + " lines of message " + std::to_string(number) + " follows",
          std::make_unique<MessageBody>(std::move(opened.message), true, lineCount)};
}

Reply DoQuit(Session& session, const std::string&) {
  for (const auto& entry : session.data.Maildrop) {
    if (!entry.deleted) continue;
    std::error_code ec;
    // A file that is already gone is skipped without a log line. A failed removal is logged and
    // the loop goes on, and the state becomes Update either way.
    if (!std::filesystem::exists(entry.path, ec)) continue;
    std::filesystem::remove(entry.path, ec);
    if (ec) {
      session.services.log("Unable to delete file \"" + entry.path + "\"");
    }
  }
  session.data.SetState(SessionState::Update);
  return {kGoodbye, AfterReply::Close};
}

// RFC 2449: what this server does. STLS only where it can start: before the log-in,
// outside TLS, with a certificate.
Reply DoCapa(Session& session, const std::string&) {
  StringList lines{"USER", "TOP", "UIDL", "RESP-CODES", "PIPELINING"};
  // USER is the first entry, so erasing the first element drops just USER.
  if (PlainLoginRefused(session)) lines.erase(lines.begin());  // RFC 2595: not offered before STLS
  const bool canStartTls = session.services.tlsOffered && !session.data.Secured &&
                           session.data.GetState() == SessionState::Authorization;
  if (canStartTls) lines.push_back("STLS");
  return MultiLineReply("+OK Capability list follows", lines);
}

// RFC 2595. What the client said before the negotiation is forgotten: none of it was protected.
Reply DoStls(Session& session, const std::string&) {
  if (session.data.Secured) return kAlreadySecured;
  if (!session.services.tlsOffered) return kNoTls;
  // Secured is tested first, so inside TLS the answer is always kAlreadySecured. Dropping the name
  // means USER must be sent again once TLS runs.
  session.data.GivenUser.clear();
  return {kBeginTls, AfterReply::StartTls};
}

Reply DoNoop(Session&, const std::string&) { return "+OK"; }

}  // namespace korvant
