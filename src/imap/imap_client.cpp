/*
 * An IMAP client over a MailConnection. Each command gets a fresh tag and is sent with its
 * literals as LITERAL+ or LITERAL- allow. It is finished by reading responses until its tagged
 * reply, passing untagged ones to a per-command callback. Every response read passes through Note,
 * which keeps the capabilities, the selected mailbox's counters, alerts, the BYE text, and the
 * APPENDUID and COPYUID results that Append, Copy and Move collect. Replies out of step close the
 * connection. FetchMessages installs a literal keeper for one command, so texts not asked for or
 * past its byte bound are read past. IDLE state lives in idleTag_, which Close clears.
 */
#include "imap/imap_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <sstream>
#include <utility>

#include "base/text.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"

namespace korvant {

namespace {

constexpr MailProtocol kImap = MailProtocol::Imap;
// Literals of responses other than message texts (a folder name, an ID) are small.
constexpr size_t kSmallLiteralKeep = size_t{64} << 10;
// Passed to ParseUidSet as the limit for each COPYUID set.
constexpr size_t kMaxCopyUids = 1000000;
// Non-synchronising literals of LITERAL- (RFC 7888) may be this long.
constexpr size_t kLiteralMinusLimit = 4096;

// Lets the response parser read straight from the connection.
class ConnectionInput : public ImapInput {
 public:
  explicit ConnectionInput(MailConnection& connection) : connection_(connection) {}
  bool ReadLine(std::string& line) override { return connection_.ReadLine(line); }
  void ReadBytes(size_t count, std::string& out, size_t keep) override { connection_.ReadBytes(count, out, keep); }

 private:
  MailConnection& connection_;
};

// Example: name "NO", code "TRYCREATE", text "Mailbox missing" gives "NO [TRYCREATE] Mailbox
// missing".
std::string ReplyText(const ImapResponse& response) {
  std::string text = response.name;
  if (!response.code.empty()) text += " [" + response.code + (response.codeText.empty() ? "" : " " + response.codeText) + "]";
  if (!response.text.empty()) text += " " + response.text;
  return text;
}

// The whole text must be digits within uint32 range. "", "12a", "-1" and "4294967296" all give
// nothing.
std::optional<uint32_t> Uint32Of(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The UIDs a command named ("3:5,9", "12:*"). A range open to "*" takes any UID: it reaches
// the mailbox's last, which may even lie below its start.
class AskedUids {
 public:
  // Example "3:5,9,12:*": the ranges (3,5) and (9,9) are kept, then "12:*" sets any_ and parsing
  // stops. "5:3" is stored as (3,5). An empty set contains nothing.
  explicit AskedUids(std::string_view set) {
    while (!set.empty() && !any_) {
      const size_t comma = std::min(set.find(','), set.size());
      const std::string_view item = set.substr(0, comma);
      const size_t colon = item.find(':');
      const auto first = Uint32Of(item.substr(0, colon));
      const auto last = colon == std::string_view::npos ? first : Uint32Of(item.substr(colon + 1));
      if (!first || !last) any_ = true;  // "*", or a set this client did not write
      else ranges_.emplace_back(std::min(*first, *last), std::max(*first, *last));
      // The min() lets the last item, which has no comma after it, empty the set and end the loop.
      set.remove_prefix(std::min(comma + 1, set.size()));
    }
  }
  bool Contains(uint32_t uid) const {
    return any_ || std::any_of(ranges_.begin(), ranges_.end(), [&](const auto& r) { return uid >= r.first && uid <= r.second; });
  }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;
  bool any_ = false;
};

// The UID among a FETCH response's attributes read so far.
std::optional<uint32_t> UidAmong(const std::vector<ImapValue>& items) {
  // Names sit at even positions. A trailing name whose value is still being read is skipped.
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].IsAtom("UID") && items[i + 1].kind == ImapValue::Kind::Number && items[i + 1].number <= UINT32_MAX)
      return static_cast<uint32_t>(items[i + 1].number);
  }
  return std::nullopt;
}

// The name-value pairs of a FETCH response.
void ReadFetchItems(const ImapValue& list, ImapMessageInfo& info, const ImapValue** body) {
  if (list.kind != ImapValue::Kind::List) return;
  for (size_t i = 0; i + 1 < list.items.size(); i += 2) {
    const ImapValue& name = list.items[i];
    const ImapValue& value = list.items[i + 1];
    if (name.IsAtom("UID") && value.kind == ImapValue::Kind::Number && value.number <= UINT32_MAX) {
      info.uid = static_cast<uint32_t>(value.number);
    } else if (name.IsAtom("FLAGS") && value.kind == ImapValue::Kind::List) {
      for (const ImapValue& flag : value.items) info.flags.push_back(flag.text);
    } else if (name.IsAtom("INTERNALDATE")) {
      info.internalDate = value.text;
    } else if (name.IsAtom("RFC822.SIZE") && value.kind == ImapValue::Kind::Number) {
      info.size = value.number;
    } else if (body != nullptr && name.kind == ImapValue::Kind::Atom && StartsWithCaseless(name.text, "BODY[]")) {
      *body = &value;
    }
  }
}

}  // namespace

// Example "13-Dec-2026 16:30:58 +0200": the zone 200 becomes (2×60+0)×60 = 7200 seconds, which is
// subtracted from the UTC reading. "-0130" gives 5400 seconds, which are added.
std::optional<int64_t> ParseInternalDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
  char month[4] = {}, sign = 0;
  const std::string copy(text);
  // %3s stops after three letters so the '-' after the month still matches. The space before %c
  // skips to the zone's sign.
  if (std::sscanf(copy.c_str(), " %d-%3s-%d %d:%d:%d %c%d", &day, month, &year, &hour, &minute, &second, &sign,
                  &zone) != 8 ||
      (sign != '+' && sign != '-'))
    return std::nullopt;
  const auto found = std::find(kMonths.begin(), kMonths.end(), std::string_view(month));
  if (found == kMonths.end() || day < 1 || day > 31 || year < 1970 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = static_cast<int>(found - kMonths.begin());
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  const int64_t offset = (zone / 100 * 60 + zone % 100) * 60;
  // timegm reads the fields as UTC, so the zone offset is applied by hand.
  return static_cast<int64_t>(timegm(&t)) - (sign == '+' ? offset : -offset);
}

ImapCommandPart ImapString(std::string_view text) {
  // Text that QuotedString cannot quote is sent as a literal instead.
  if (const std::optional<std::string> quoted = QuotedString(text)) return {*quoted, false};
  return {std::string(text), true};
}

// Attributes are stored lower-cased by ListFolders, so the query is lower-cased to match.
bool ImapFolder::Has(std::string_view attribute) const { return attributes.count(LowerCase(attribute)) > 0; }

bool ImapMessageInfo::HasFlag(std::string_view flag) const {
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return EqualsCaseless(f, flag); });
}

ImapClient::ImapClient() { connection_.SetMaxLineLength(kMaxLineLength); }

ImapClient::~ImapClient() { Close(); }

void ImapClient::SetAccount(std::string user, std::string password, std::string host, int port) {
  user_ = std::move(user);
  password_ = std::move(password);
  connection_.SetEndpoint(std::move(host), port);
}

void ImapClient::SetSecurity(AccountSecurity mode, bool allowInvalidCertificate, QList<QSslCertificate> extraCa) {
  connection_.SetSecurity(mode, allowInvalidCertificate, std::move(extraCa));
}

// Capabilities are stored upper-cased by NoteCapabilities, so lookups ignore case.
bool ImapClient::Has(std::string_view capability) const { return capabilities_.count(UpperCase(capability)) > 0; }

std::vector<std::string> ImapClient::TakeAlerts() { return std::exchange(alerts_, {}); }

bool ImapClient::TakeMailboxChanged() { return std::exchange(mailboxChanged_, false); }

// Clearing idleTag_ means a later EndIdle or Logout has no IDLE to end on a dead connection.
void ImapClient::Close() {
  loggedIn_ = false;
  preauthenticated_ = false;
  idleTag_.clear();
  connection_.Close();
}

void ImapClient::Logout() {
  if (Connected()) {
    try {
      // A server in IDLE expects DONE before any other command, so IDLE is ended before LOGOUT.
      if (!idleTag_.empty()) EndIdle();
      Run("LOGOUT");
    } catch (...) {
      // the connection goes either way
    }
  }
  Close();
}

// The counter is taken modulo 100000 and padded to four digits, so tags run K0001…K99999 and then
// wrap to K0000.
std::string ImapClient::NextTag() {
  char tag[16];
  std::snprintf(tag, sizeof tag, "K%04u", ++tagCounter_ % 100000);
  return tag;
}

// Read(0) holds literals up to 65536 bytes and the whole response up to 131072 bytes. A larger
// literalKeep raises both.
ImapResponse ImapClient::Read(size_t literalKeep) {
  ConnectionInput input(connection_);
  ImapReadLimits limits;
  limits.literalKeep = std::max(literalKeep, kSmallLiteralKeep);
  limits.totalKeep = limits.literalKeep + kSmallLiteralKeep;
  // Set only while FetchMessages runs. It decides how much of each literal is held.
  limits.literalKeeper = literalKeeper_;
  try {
    ImapResponse response = ReadImapResponse(input, limits);
    Note(response);
    return response;
  } catch (const EMailConnectionClosed&) {
    Close();
    // A close that follows a BYE is reported with the server's own words as a refused reply.
    if (!byeText_.empty()) throw EMailReplyError(kImap, "The server ended the session: * BYE " + byeText_);
    throw;
  } catch (const EMailError& e) {
    // The exchange is out of step: whatever came next would be taken for another reply.
    if (dynamic_cast<const EMailProtocolError*>(&e) || dynamic_cast<const EMailLineTooLong*>(&e)) Close();
    throw;
  }
}

// Each CAPABILITY list replaces the whole set, so capabilities the server dropped after log-in or
// STARTTLS are forgotten.
void ImapClient::NoteCapabilities(const std::string& list) {
  capabilities_.clear();
  for (const std::string& word : Words(list)) capabilities_.insert(UpperCase(word));
}

// The client's own bookkeeping of whatever the server says, solicited or not.
void ImapClient::Note(const ImapResponse& response) {
  if (response.kind == ImapResponseKind::Continuation) return;
  // EXISTS is clamped to uint32 and marks the mailbox as changed for WaitInIdle and
  // TakeMailboxChanged.
  if (response.name == "EXISTS" && response.number) {
    selected_.exists = static_cast<uint32_t>(std::min<uint64_t>(*response.number, UINT32_MAX));
    mailboxChanged_ = true;
  } else if (response.name == "EXPUNGE" || response.name == "VANISHED") {
    // Only EXPUNGE lowers the count, by one and never below zero. VANISHED may name many UIDs, so
    // it only marks a change.
    if (selected_.exists > 0 && response.name == "EXPUNGE") --selected_.exists;
    mailboxChanged_ = true;
  } else if (response.name == "CAPABILITY") {
    std::string list;
    for (const ImapValue& value : response.data) list += value.text + " ";
    NoteCapabilities(list);
  } else if (response.name == "BYE") {
    byeText_ = response.text;
  }
  if (response.code.empty()) return;
  if (response.code == "CAPABILITY") NoteCapabilities(response.codeText);
  if (response.code == "UIDVALIDITY") selected_.uidValidity = Uint32Of(response.codeText).value_or(0);
  if (response.code == "UIDNEXT") selected_.uidNext = Uint32Of(response.codeText).value_or(0);
  // Keywords count as storable only when PERMANENTFLAGS lists "\*".
  if (response.code == "PERMANENTFLAGS") selected_.keywords = response.codeText.find("\\*") != std::string::npos;
  if (response.code == "READ-ONLY") selected_.readOnly = true;
  if (response.code == "ALERT") alerts_.push_back(response.text);
  if (response.code == "APPENDUID") {
    const std::vector<std::string> parts = Words(response.codeText);
    // "38505 3955" gives {38505, 3955}. Anything other than two plain numbers, such as a UID
    // range, leaves lastAppended_ as it was.
    const auto validity = parts.size() == 2 ? Uint32Of(parts[0]) : std::nullopt;
    const auto uid = parts.size() == 2 ? Uint32Of(parts[1]) : std::nullopt;
    if (validity && uid) lastAppended_ = {*validity, *uid};
  }
  // "38505 304,319:320 3956:3958" maps 304→3956, 319→3957 and 320→3958, paired by position in the
  // two parsed sets. Sets of unequal length are ignored. Copy and Move reset lastCopied_ before
  // their command, so entries from several COPYUID codes accumulate within one command.
  if (response.code == "COPYUID") {
    const std::vector<std::string> parts = Words(response.codeText);
    if (parts.size() != 3) return;
    const auto validity = Uint32Of(parts[0]);
    const auto source = ParseUidSet(parts[1], kMaxCopyUids);
    const auto target = ParseUidSet(parts[2], kMaxCopyUids);
    if (!validity || !source || !target || source->size() != target->size()) return;
    lastCopied_.targetValidity = *validity;
    for (size_t i = 0; i < source->size(); ++i) lastCopied_.targetUids[(*source)[i]] = (*target)[i];
  }
}

// The command is built up as text. At each literal, the text so far plus "{n}" or "{n+}" goes out
// as a line, then the literal's bytes follow. The text after the last literal is sent as the final
// line. A command without literals is a single line.
void ImapClient::SendCommand(const std::string& tag, const ImapCommand& command) {
  std::string line = tag + " ";
  for (const ImapCommandPart& part : command) {
    if (!part.literal) {
      line += part.text;
      continue;
    }
    // Example: a 100-byte part with only LITERAL- goes as "{100+}" without waiting. A 5000-byte
    // part then waits for "+". With neither capability, every literal waits.
    const bool goAheadless = (Has("LITERAL+") && !part.synchronizing) ||
                             ((Has("LITERAL-") || Has("LITERAL+")) && part.text.size() <= kLiteralMinusLimit);
    line += "{" + std::to_string(part.text.size()) + (goAheadless ? "+" : "") + "}";
    connection_.SendLine(line);
    line.clear();
    if (!goAheadless) AwaitGoAhead(tag);
    connection_.Send(part.text);
  }
  connection_.SendLine(line);
}

// A synchronising literal waits for "+"; a tagged answer instead is the command's refusal.
ImapResponse ImapClient::AwaitGoAhead(const std::string& tag) {
  for (;;) {
    ImapResponse response = Read();
    if (response.kind == ImapResponseKind::Continuation) return response;
    if (response.kind == ImapResponseKind::Tagged) {
      if (response.tag != tag) throw EMailProtocolError(kImap, "A reply to a command never sent: " + response.tag);
      throw EMailReplyError(kImap, ReplyText(response));
    }
  }
}

// NO or BAD throws EMailReplyError but leaves the connection open for the next command. Only a
// foreign tag or an unasked "+" closes it.
ImapResponse ImapClient::Complete(const std::string& tag, const std::function<void(ImapResponse&)>& each,
                                  size_t keep) {
  for (;;) {
    ImapResponse response = Read(keep);
    switch (response.kind) {
      case ImapResponseKind::Tagged:
        if (response.tag != tag) {
          Close();
          throw EMailProtocolError(kImap, "A reply to a command never sent: " + response.tag);
        }
        if (!response.IsOk()) throw EMailReplyError(kImap, ReplyText(response));
        return response;
      case ImapResponseKind::Continuation:
        Close();
        throw EMailProtocolError(kImap, "A go-ahead nobody asked for: + " + response.text.substr(0, 200));
      case ImapResponseKind::Untagged:
        if (each) each(response);
        break;
    }
  }
}

ImapResponse ImapClient::Run(const ImapCommand& command, const std::function<void(ImapResponse&)>& each) {
  const std::string tag = NextTag();
  SendCommand(tag, command);
  return Complete(tag, each, 0);
}

ImapResponse ImapClient::Run(const std::string& text, const std::function<void(ImapResponse&)>& each) {
  return Run(ImapCommand{{text, false}}, each);
}

// LIST data is attributes, delimiter, name. A NIL delimiter leaves the default. Past kMaxFolders,
// further responses are still read but no longer kept.
std::vector<ImapFolder> ImapClient::ListFolders() {
  const bool specialUse = Has("SPECIAL-USE") && Has("LIST-EXTENDED");
  std::vector<ImapFolder> folders;
  Run(specialUse ? "LIST \"\" \"*\" RETURN (SPECIAL-USE)" : "LIST \"\" \"*\"", [&](ImapResponse& response) {
    if (response.name != "LIST" || response.data.size() < 3 || folders.size() >= kMaxFolders) return;
    ImapFolder folder;
    for (const ImapValue& attribute : response.data[0].items) folder.attributes.insert(LowerCase(attribute.text));
    if (response.data[1].text.size() == 1) folder.delimiter = response.data[1].text[0];
    folder.name = response.data[2].text;
    if (EqualsCaseless(folder.name, "INBOX")) folder.name = "INBOX";
    folders.push_back(std::move(folder));
  });
  return folders;
}

// Example: data[0] = (("INBOX." ".")) gives "INBOX.". Without the NAMESPACE capability no command
// is sent and the prefix is empty.
std::string ImapClient::PersonalNamespacePrefix() {
  if (!Has("NAMESPACE")) return {};
  std::string prefix;
  Run("NAMESPACE", [&](ImapResponse& response) {
    if (response.name != "NAMESPACE" || response.data.empty()) return;
    const ImapValue& personal = response.data[0];
    if (personal.kind == ImapValue::Kind::List && !personal.items.empty() && !personal.items[0].items.empty())
      prefix = personal.items[0].items[0].text;
  });
  return prefix;
}

// selected_ is emptied first, so every value comes from this command's responses through Note.
// mailboxChanged_ is cleared afterwards because the EXISTS of the select itself sets it. EXAMINE
// is marked read-only even without a READ-ONLY code.
ImapMailbox ImapClient::Select(const std::string& mailbox, bool readOnly) {
  selected_ = {};
  Run(ImapCommand{{readOnly ? "EXAMINE " : "SELECT ", false}, ImapString(mailbox)});
  mailboxChanged_ = false;
  if (readOnly) selected_.readOnly = true;
  return selected_;
}

// Returns a separate ImapMailbox, with MESSAGES in `exists`. The selected mailbox is left
// untouched.
ImapMailbox ImapClient::Status(const std::string& mailbox) {
  ImapMailbox status;
  Run(ImapCommand{{"STATUS ", false}, ImapString(mailbox), {" (UIDNEXT UIDVALIDITY MESSAGES)", false}},
      [&](ImapResponse& response) {
        if (response.name != "STATUS" || response.data.size() < 2) return;
        const std::vector<ImapValue>& items = response.data[1].items;
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
          const uint32_t value = static_cast<uint32_t>(std::min<uint64_t>(items[i + 1].number, UINT32_MAX));
          if (items[i].IsAtom("UIDNEXT")) status.uidNext = value;
          if (items[i].IsAtom("UIDVALIDITY")) status.uidValidity = value;
          if (items[i].IsAtom("MESSAGES")) status.exists = value;
        }
      });
  return status;
}

void ImapClient::Create(const std::string& mailbox) { Run(ImapCommand{{"CREATE ", false}, ImapString(mailbox)}); }

void ImapClient::ListMessages(const std::string& uidSet, const std::function<void(const ImapMessageInfo&)>& each) {
  const AskedUids asked(uidSet);
  Run("UID FETCH " + uidSet + " (UID FLAGS INTERNALDATE RFC822.SIZE)", [&](ImapResponse& response) {
    if (response.name != "FETCH" || response.data.empty()) return;
    ImapMessageInfo info;
    ReadFetchItems(response.data[0], info, nullptr);
    // Another UID may be news of a flag changed elsewhere: not an answer, and no fault.
    if (info.uid != 0 && asked.Contains(info.uid)) each(info);
  });
}

// What a fetch of message texts asked for and what it has taken so far.
struct ImapClient::FetchWatch {
  enum class Skip : uint8_t { None, Unasked, OverBound };

  FetchWatch(const std::string& set, uint64_t bound) : asked(set), maxBytes(bound) {}

  // A UID answered once is not wanted again, so a repeated text is read past.
  bool Wanted(uint32_t uid) const { return asked.Contains(uid) && answered.count(uid) == 0; }

  // Decided before a literal is read: a text for a UID not asked for, or asked and answered
  // already, or one that would take the fetch past its bound is never held.
  size_t Keep(const ImapResponse& response, const ImapValue* attributes, size_t keep) {
    if (response.name != "FETCH" || attributes == nullptr) return std::min(keep, kSmallLiteralKeep);
    const std::vector<ImapValue>& items = attributes->items;
    // An odd item count means the last item is a name whose value, a literal, is being read now.
    // For example UID 42 FLAGS (…) BODY[]<0> is five items.
    const bool text = items.size() % 2 == 1 && items.back().kind == ImapValue::Kind::Atom &&
                      StartsWithCaseless(items.back().text, "BODY[");
    if (!text) return std::min(keep, kSmallLiteralKeep);
    // A UID that comes only after the text is checked once the answer is read; the text is
    // held that long, one answer at a time.
    if (const std::optional<uint32_t> uid = UidAmong(items); uid && !Wanted(*uid)) {
      skip = Skip::Unasked;
      return 0;
    }
    // The first text is always held, whatever its size. Example: maxBytes 10,000,000, handed
    // 9,000,000 and keep 2,000,000 means the text is skipped.
    if (handed > 0 && handed + keep > maxBytes) {
      skip = Skip::OverBound;
      return 0;
    }
    return keep;
  }

  AskedUids asked;
  std::set<uint32_t> answered;
  uint64_t maxBytes;
  uint64_t handed = 0;  // text bytes given to the caller
  Skip skip = Skip::None;  // of the answer being read
};

// The flags are members of the client, so each kind of notice is logged once per client. A notice
// is counted as told even when no log is set.
void ImapClient::TellOnce(bool& told, const std::string& line) {
  if (std::exchange(told, true) || !log_) return;
  log_(line);
}

void ImapClient::FetchMessages(const std::string& uidSet, const std::function<void(ImapMessage&&)>& each,
                               uint64_t maxBytes) {
  FetchWatch watch(uidSet, maxBytes);
  const std::string tag = NextTag();
  // BODY.PEEK leaves \Seen unset, and the <0.N> partial caps each text at messageKeep_ bytes.
  SendCommand(tag, {{"UID FETCH " + uidSet + " (UID FLAGS RFC822.SIZE BODY.PEEK[]<0." +
                         std::to_string(messageKeep_) + ">)",
                     false}});
  literalKeeper_ = [&](const ImapResponse& response, const ImapValue* attributes, uint64_t, size_t keep) {
    return watch.Keep(response, attributes, keep);
  };
  struct Restore {
    ImapClient& client;
    // Clears the keeper on every exit, exceptions included, so no later Read calls into the
    // destroyed watch.
    ~Restore() { client.literalKeeper_ = nullptr; }
  } restore{*this};
  const std::string server = connection_.Host() + " on port " + std::to_string(connection_.Port());
  Complete(
      tag,
      [&](ImapResponse& response) {
        // The skip decision is taken and reset for each response, so it never carries over to the
        // next answer.
        const FetchWatch::Skip skip = std::exchange(watch.skip, FetchWatch::Skip::None);
        if (response.name != "FETCH" || response.data.empty()) return;
        ImapMessage message;
        const ImapValue* body = nullptr;
        ReadFetchItems(response.data[0], message.info, &body);
        if (message.info.uid == 0 || body == nullptr) return;  // a flag change, not our answer
        if (skip == FetchWatch::Skip::OverBound) {
          TellOnce(toldOverBound_, "The server " + server + " sent more message text than the " +
                                       std::to_string(maxBytes) + " bytes fetched at once (UID " +
                                       std::to_string(message.info.uid) +
                                       "); such texts are read past, not kept or judged.");
          return;
        }
        // Wanted is checked again here to catch a UID that arrived only after the text.
        if (skip == FetchWatch::Skip::Unasked || !watch.Wanted(message.info.uid)) {
          TellOnce(toldUnasked_, "The server " + server + " answered UID FETCH " + uidSet.substr(0, 100) +
                                     " with a text for UID " + std::to_string(message.info.uid) +
                                     ", which it was not asked for or had sent already; such texts are read "
                                     "past, not kept or judged.");
          return;
        }
        watch.answered.insert(message.info.uid);
        // Moves the text out of the response rather than copying it. body points into
        // response.data, which this callback may alter.
        message.text = std::move(const_cast<ImapValue*>(body)->text);
        watch.handed += message.text.size();
        // Example: an RFC822.SIZE of 5,000,000 with messageKeep_ 1,000,000 gives a 1,000,000-byte
        // text marked truncated.
        message.truncated = response.truncated || message.info.size > message.text.size();
        each(std::move(message));
      },
      messageKeep_);
}

ImapCopied ImapClient::Copy(const std::string& uidSet, const std::string& mailbox) {
  lastCopied_ = {};
  Run(ImapCommand{{"UID COPY " + uidSet + " ", false}, ImapString(mailbox)});
  // If no COPYUID code arrives, the result stays empty.
  return std::exchange(lastCopied_, {});
}

ImapMoveResult ImapClient::Move(const std::string& uidSet, const std::string& mailbox) {
  ImapMoveResult result;
  if (Has("MOVE")) {
    lastCopied_ = {};
    Run(ImapCommand{{"UID MOVE " + uidSet + " ", false}, ImapString(mailbox)});
    result.copied = std::exchange(lastCopied_, {});
    return result;
  }
  // Without MOVE the steps are copy, flag \Deleted, then UID EXPUNGE of just these UIDs. A plain
  // EXPUNGE would also remove other messages flagged \Deleted, so without UIDPLUS the originals
  // are left flagged.
  result.copied = Copy(uidSet, mailbox);
  AddFlags(uidSet, "(\\Deleted)");
  if (Has("UIDPLUS")) ExpungeUids(uidSet);
  else result.originalsLeftDeleted = true;
  return result;
}

void ImapClient::AddFlags(const std::string& uidSet, const std::string& flags) {
  // .SILENT asks the server not to echo the new flags. `flags` is sent as given, e.g.
  // "(\\Deleted)".
  Run("UID STORE " + uidSet + " +FLAGS.SILENT " + flags);
}

void ImapClient::RemoveFlags(const std::string& uidSet, const std::string& flags) {
  Run("UID STORE " + uidSet + " -FLAGS.SILENT " + flags);
}

void ImapClient::ExpungeUids(const std::string& uidSet) {
  if (!Has("UIDPLUS")) throw EMailProtocolError(kImap, "UID EXPUNGE needs UIDPLUS, which the server lacks.");
  Run("UID EXPUNGE " + uidSet);
}

ImapAppended ImapClient::Append(const std::string& mailbox, const std::string& flags, const std::string& internalDate,
                                 const std::string& message) {
  lastAppended_ = {};
  ImapCommand command{{"APPEND ", false}, ImapString(mailbox)};
  command.push_back({" (" + flags + ") \"" + internalDate + "\" ", false});
  // A message over 4096 bytes is marked synchronizing and so always waits for "+", even with
  // LITERAL+. A refusal therefore arrives before its bytes are sent.
  command.push_back({message, true, /*synchronizing=*/message.size() > kLiteralMinusLimit});
  Run(command);
  return std::exchange(lastAppended_, {});
}

std::vector<uint32_t> ImapClient::Search(const ImapCommand& criteria) {
  ImapCommand command{{"UID SEARCH ", false}};
  command.insert(command.end(), criteria.begin(), criteria.end());
  std::vector<uint32_t> uids;
  Run(command, [&](ImapResponse& response) {
    if (response.name != "SEARCH") return;
    for (const ImapValue& value : response.data) {
      // Zero and values beyond uint32 are dropped.
      if (value.kind == ImapValue::Kind::Number && value.number > 0 && value.number <= UINT32_MAX)
        uids.push_back(static_cast<uint32_t>(value.number));
    }
  });
  return uids;
}

void ImapClient::Noop() { Run("NOOP"); }

void ImapClient::StartIdle() {
  const std::string tag = NextTag();
  connection_.SendLine(tag + " IDLE");
  AwaitGoAhead(tag);
  // Set only after the go-ahead. A refusal throws from AwaitGoAhead and leaves no IDLE recorded.
  idleTag_ = tag;
}

// Other news (a keep-alive "* OK Still here", which Dovecot may send at any moment of its
// interval, a FLAGS change) is noted and the wait goes on to the same deadline.
bool ImapClient::WaitInIdle(int milliseconds) {
  if (idleTag_.empty()) throw EMailNotConnected(kImap);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !connection_.WaitForInput(static_cast<int>(left.count()))) return TakeMailboxChanged();
    do {
      const ImapResponse response = Read();
      if (response.kind == ImapResponseKind::Tagged) {
        // The server ended IDLE on its own; the caller starts it again.
        if (response.tag != idleTag_) throw EMailProtocolError(kImap, "A reply to a command never sent: " + response.tag);
        // Cleared so EndIdle does not send DONE for an IDLE the server already closed.
        idleTag_.clear();
        return true;
      }
    } while (!mailboxChanged_ && connection_.HasBufferedInput());
    if (mailboxChanged_) return TakeMailboxChanged();
  }
}

void ImapClient::EndIdle() {
  if (idleTag_.empty()) return;
  const std::string tag = std::exchange(idleTag_, {});
  connection_.SendLine("DONE");
  // Untagged news arriving before IDLE's tagged reply is noted by Read and then dropped.
  Complete(tag, nullptr, 0);
}

}  // namespace korvant
