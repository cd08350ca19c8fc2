// A blocking IMAP4rev1 client (RFC 3501) for one thread, over the connection layer the POP3
// client uses: greeting, STARTTLS, log-in (AUTHENTICATE PLAIN or LOGIN; OAUTHBEARER or
// XOAUTH2 with a token, inside TLS only), capabilities, LIST with SPECIAL-USE (RFC 6154),
// SELECT and EXAMINE, STATUS, UID FETCH (bodies only ever with BODY.PEEK, so nothing is
// marked read), UID MOVE (RFC 6851) or COPY with COPYUID (UIDPLUS, RFC 4315), flags,
// UID EXPUNGE, CREATE, IDLE (RFC 2177) and LOGOUT. Commands may carry literals, sent at once
// where the server takes them (LITERAL+, RFC 7888) and after its go-ahead otherwise.
#pragma once

#include <QList>
#include <QSslCertificate>

#include <atomic>
#include <cstdint>
#include <limits>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/mail_connection.h"
#include "imap/imap_parser.h"

namespace korvant {

// INTERNALDATE ("17-Jul-1996 02:44:25 -0700") as seconds since 1970; nothing when unreadable.
std::optional<int64_t> ParseInternalDate(std::string_view text);

// One command: text, with literals in between (each sent with its length).
struct ImapCommandPart {
  std::string text;
  bool literal = false;
  // Wait for the go-ahead even where LITERAL+ would not: a large message sent unasked is
  // wasted when the server refuses it ([TOOBIG], [OVERQUOTA]).
  bool synchronizing = false;
};
using ImapCommand = std::vector<ImapCommandPart>;

// An astring argument: quoted, or a literal when quoting cannot carry it.
ImapCommandPart ImapString(std::string_view text);

struct ImapFolder {
  std::string name;  // as the server names it (modified UTF-7)
  char delimiter = 0;
  std::set<std::string> attributes;  // lower case, "\\junk", "\\noselect", ...
  bool Has(std::string_view attribute) const;
};

struct ImapMailbox {
  uint32_t uidValidity = 0;
  uint32_t uidNext = 0;  // 0: the server did not say
  uint32_t exists = 0;
  bool readOnly = false;
  bool keywords = false;  // new keywords such as $Junk may be set
};

struct ImapMessageInfo {
  uint32_t uid = 0;
  std::vector<std::string> flags;
  std::string internalDate;  // "17-Jul-1996 02:44:25 -0700"
  uint64_t size = 0;
  bool HasFlag(std::string_view flag) const;
};

struct ImapMessage {
  ImapMessageInfo info;
  std::string text;
  bool truncated = false;  // longer than the client keeps; `text` is its beginning
};

// Where copies of messages landed (COPYUID): source UID -> UID in the target; empty when
// the server did not say.
struct ImapCopied {
  uint32_t targetValidity = 0;
  std::map<uint32_t, uint32_t> targetUids;
};

// Where an appended message landed (APPENDUID, UIDPLUS); zeros when the server did not say.
struct ImapAppended {
  uint32_t validity = 0;
  uint32_t uid = 0;
};

struct ImapMoveResult {
  ImapCopied copied;
  // Without MOVE and UIDPLUS the originals stay, marked \Deleted, for the user's client to
  // expunge: a plain EXPUNGE would also remove what the user marked elsewhere.
  bool originalsLeftDeleted = false;
};

class ImapClient {
 public:
  static constexpr size_t kMaxLineLength = size_t{256} << 10;
  static constexpr size_t kDefaultMessageKeep = size_t{16} << 20;
  static constexpr uint64_t kNoByteBound = std::numeric_limits<uint64_t>::max();
  // Folders a LIST gives at most; the rest are not kept.
  static constexpr size_t kMaxFolders = 100000;
  using LogCallback = std::function<void(const std::string& line)>;

  ImapClient();
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  void SetAccount(std::string user, std::string password, std::string host, int port);
  void SetSecurity(AccountSecurity mode, bool allowInvalidCertificate, QList<QSslCertificate> extraCa = {});
  // Not empty: log in with this OAuth access token instead of the password.
  void SetOAuthToken(std::string accessToken) { oauthToken_ = std::move(accessToken); }
  const std::string& OAuthMechanism() const { return oauthMechanism_; }
  void SetReadTimeout(int milliseconds) { connection_.SetReadTimeout(milliseconds); }
  void SetInterrupt(const std::atomic<bool>* stop) { connection_.SetInterrupt(stop); }
  // How slowly a message text may arrive before the session is given up.
  void SetMinimumLiteralRate(MinimumRate rate) { connection_.SetMinimumRate(rate); }
  // Where the client tells of a server that sends what nobody asked for (once per session).
  void SetLog(LogCallback log) { log_ = std::move(log); }
  // Bytes kept of one message; a longer one is fetched only this far.
  void SetMessageKeep(size_t bytes) { messageKeep_ = bytes; }

  // Opens the connection, negotiates TLS as the account asks, logs in and learns the
  // capabilities. Throws on any failure and leaves the connection closed; an
  // EMailSecurityError means no log-in was sent.
  void Connect(int timeoutMs);
  bool Connected() const { return loggedIn_ && connection_.IsOpen(); }
  const std::string& OverlookedCertificateProblems() const { return connection_.OverlookedCertificateProblems(); }
  // A capability of the logged-in session ("MOVE", "AUTH=PLAIN"), in any letter case.
  bool Has(std::string_view capability) const;
  // [ALERT] texts the server sent since the last call; RFC 3501 wants them shown to the user.
  std::vector<std::string> TakeAlerts();
  // LOGOUT when connected, then close; failures only close.
  void Logout();
  void Close();

  std::vector<ImapFolder> ListFolders();
  // The prefix of the personal namespace ("INBOX." on some servers); empty without NAMESPACE.
  std::string PersonalNamespacePrefix();
  ImapMailbox Select(const std::string& mailbox, bool readOnly = false);
  // UIDVALIDITY and UIDNEXT of a mailbox that need not be selected.
  ImapMailbox Status(const std::string& mailbox);
  void Create(const std::string& mailbox);
  // UID, flags, arrival and size of each message in the set, as they arrive; answers for UIDs
  // outside the set are passed over.
  void ListMessages(const std::string& uidSet, const std::function<void(const ImapMessageInfo&)>& each);
  // The messages of the set with their flags, each as it arrives (BODY.PEEK: none is marked
  // read). A message larger than the keep is fetched only that far. Only answers to what was
  // asked count, each UID once, and together they keep at most `maxBytes` (the first always
  // fits): any other text is read past without being kept, and the log told once per session.
  void FetchMessages(const std::string& uidSet, const std::function<void(ImapMessage&&)>& each,
                     uint64_t maxBytes = kNoByteBound);
  // Moves the messages: UID MOVE, else UID COPY and \Deleted, then UID EXPUNGE of exactly
  // these (UIDPLUS) or nothing more (see ImapMoveResult).
  ImapMoveResult Move(const std::string& uidSet, const std::string& mailbox);
  ImapCopied Copy(const std::string& uidSet, const std::string& mailbox);
  void AddFlags(const std::string& uidSet, const std::string& flags);
  void RemoveFlags(const std::string& uidSet, const std::string& flags);
  // UID EXPUNGE (UIDPLUS only).
  void ExpungeUids(const std::string& uidSet);
  // APPEND of one message (lines ending in CR LF) with these flags ("$Junk"; empty: none, so
  // it arrives unread) and INTERNALDATE ("13-Dec-2026 16:30:58 +0000"). Throws EMailReplyError
  // with the server's answer (response code included) when it is refused.
  ImapAppended Append(const std::string& mailbox, const std::string& flags, const std::string& internalDate,
                      const std::string& message);
  // UID SEARCH with these criteria; the UIDs found.
  std::vector<uint32_t> Search(const ImapCommand& criteria);
  void Noop();

  // IDLE: start it, wait for the server to announce a change of the selected mailbox (true)
  // or for the time to pass (false), end it.
  void StartIdle();
  bool WaitInIdle(int milliseconds);
  void EndIdle();
  // The selected mailbox gained or lost messages since the last call (EXISTS, EXPUNGE).
  bool TakeMailboxChanged();

  // Runs one command and returns its tagged completion; untagged responses go to `each`
  // (after the client's own bookkeeping). Throws EMailReplyError for NO and BAD.
  ImapResponse Run(const ImapCommand& command, const std::function<void(ImapResponse&)>& each = nullptr);
  ImapResponse Run(const std::string& text, const std::function<void(ImapResponse&)>& each = nullptr);

 private:
  struct FetchWatch;
  ImapResponse Read(size_t literalKeep = 0);
  void TellOnce(bool& told, const std::string& line);
  void Note(const ImapResponse& response);
  void NoteCapabilities(const std::string& list);
  void SendCommand(const std::string& tag, const ImapCommand& command);
  void SendLiteral(const std::string& text, bool last);
  ImapResponse AwaitGoAhead(const std::string& tag);
  ImapResponse Complete(const std::string& tag, const std::function<void(ImapResponse&)>& each, size_t keep);
  std::string NextTag();
  // imap_client_login.cpp
  void ReadGreeting();
  void StartTls(int timeoutMs);
  void LogIn();
  void LogInWithOAuth();
  void Authenticate(const std::string& mechanism, const std::string& response, bool oauth);
  void RequireCapabilities();
  void ForgetCapabilitiesUnlessIn(const ImapResponse& loggedIn);

  MailConnection connection_{MailProtocol::Imap};
  std::string user_, password_;
  std::string oauthToken_, oauthMechanism_;
  bool loggedIn_ = false;
  bool preauthenticated_ = false;
  std::set<std::string> capabilities_;  // upper case
  std::vector<std::string> alerts_;
  uint32_t tagCounter_ = 0;
  size_t messageKeep_ = kDefaultMessageKeep;
  std::string idleTag_;
  bool mailboxChanged_ = false;
  ImapMailbox selected_;
  ImapCopied lastCopied_;
  ImapAppended lastAppended_;
  std::string byeText_;
  // While message texts are fetched: how many bytes of each literal to keep.
  std::function<size_t(const ImapResponse&, const ImapValue*, uint64_t, size_t)> literalKeeper_;
  LogCallback log_;
  bool toldUnasked_ = false;
  bool toldOverBound_ = false;
};

}  // namespace korvant
