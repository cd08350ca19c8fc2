#include "imap/in_place_filter.h"

#include <QThread>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <stdexcept>
#include <chrono>

#include "base/digest.h"
#include "base/platform.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"

namespace korvant {

namespace {
constexpr const char* kInbox = "INBOX";
// A session that stayed up this long worked, even if no mail came meanwhile.
constexpr auto kWorkingSession = std::chrono::seconds(60);
// Copies found by search that are compared byte for byte, at most.
constexpr size_t kMaxCandidates = 20;
constexpr std::string_view kStatusHeader = "X-KORVANT-Status: ";
constexpr std::string_view kIndicatorHeader = "X-KORVANT-Indicator: ";

// A failure the thread has already reported with its reason.
class EReported : public std::runtime_error {
 public:
  EReported() : std::runtime_error("reported") {}
};

// "THIS MESSAGE IS ... (INDEX=12.40)" -> "12.40"; "(BLACKLISTED)" -> "BLACKLISTED".
std::string IndexOfStatus(const std::string& status) {
  const size_t open = status.rfind('(');
  const size_t close = status.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  std::string index = status.substr(open + 1, close - open - 1);
  if (index.starts_with("INDEX=")) index.erase(0, 6);
  return index;
}
constexpr size_t kMaxToldAlerts = 100;
}  // namespace

std::string CountedFindingsText(const StringList& networkFindings, const StringList& reputationFindings) {
  std::string text;
  for (const auto& [findings, heading] : {std::pair{&networkFindings, "; network results counted: "},
                                          std::pair{&reputationFindings, "; reputation database counted: "}}) {
    for (size_t i = 0; i < findings->size(); ++i) text += (i ? ", " : heading) + LoggableText((*findings)[i]);
  }
  return text;
}

std::string LoggableText(std::string_view text, size_t maxBytes) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= maxBytes) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t' || c == '\r' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';  // a folded line reads as one
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

InPlaceVerdict VerdictOfFilteredText(const std::string& filteredText, SpamLevel level) {
  InPlaceVerdict verdict;
  verdict.judged = true;
  verdict.level = level;
  // The filter puts its lines on top, above the receipt lines and the message's own.
  std::string_view rest = filteredText;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("X-KORVANT-") || line.starts_with("X-KORVANT-Received:")) break;
    verdict.headerLines.emplace_back(line);
    if (line.starts_with(kIndicatorHeader)) verdict.indicators.emplace_back(line.substr(kIndicatorHeader.size()));
    if (line.starts_with(kStatusHeader) && verdict.spamIndex.empty())
      verdict.spamIndex = IndexOfStatus(std::string(line.substr(kStatusHeader.size())));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return verdict;
}

void DescribeInRecord(MoveRecord& row, const std::string& text, const InPlaceVerdict& verdict) {
  row.messageId = FirstHeaderValue(text, "Message-ID");
  row.sender = FirstHeaderValue(text, "From");
  row.subject = FirstHeaderValue(text, "Subject");
  row.level = static_cast<int>(verdict.level);
  row.spamIndex = verdict.spamIndex;
  for (const std::string& indicator : verdict.indicators) row.indicators += (row.indicators.empty() ? "" : "; ") + indicator;
  row.headers = JoinLines(verdict.headerLines);
  if (row.headers.ends_with("\r\n")) row.headers.resize(row.headers.size() - 2);
}

std::string LearnableImapText(const std::string& host, const std::string& text, bool deliveryTarget) {
  if (deliveryTarget) {
    TextLineReader lines(text);
    for (std::string_view line; lines.Next(line) && !line.empty();) {
      if (StartsWithCaseless(line, "X-KORVANT-Received:")) return text;
    }
  }
  return TMailThread::ReceivedText(host, text);
}

TImapInPlaceFilter::TImapInPlaceFilter(QObject* parent) : TMailThread(parent) { FreeOnTerminate = false; }

TImapInPlaceFilter::~TImapInPlaceFilter() = default;

void TImapInPlaceFilter::run() {
  LowerThreadPriority();
  try {
    Watch();
  } catch (...) {
    // Only a failing Debug callback gets here; there is nobody left to tell.
  }
}

void TImapInPlaceFilter::Log(const std::string& text) {
  ReportDebug((LogName.empty() ? "IMAP " + AccountName : LogName) + ": " + text);
}

void TImapInPlaceFilter::SleepSeconds(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stop_ && std::chrono::steady_clock::now() < until) QThread::msleep(100);
}

bool TImapInPlaceFilter::SessionWorked() const {
  return sessionWorked_ || (watchingSince_ && std::chrono::steady_clock::now() - *watchingSince_ >= kWorkingSession);
}

// One session after another until stopped; a failed one is retried after a wait that
// doubles up to the account's interval while sessions keep failing. A session that worked
// starts the wait again from its beginning, so a server that drops a good connection now and
// then is not left alone for a whole interval; one that drops each session at once still
// gets a growing wait.
void TImapInPlaceFilter::Watch() {
  const int firstWait = std::min(FirstRetrySeconds, IntervalSeconds);
  int wait = firstWait;
  while (!stop_) {
    sessionWorked_ = false;
    watchingSince_.reset();
    try {
      Session();
    } catch (const EMailInterrupted&) {
      break;
    } catch (const EMailSecurityError& refusal) {
      ReportInsecure(refusal);
      wait = IntervalSeconds;
    } catch (const EReported&) {
      wait = IntervalSeconds;
    } catch (const std::exception& e) {
      if (stop_) break;
      if (SessionWorked()) wait = firstWait;
      Log(DescribeException(e) + "; connecting again in " + std::to_string(wait) + " s");
    }
    inboxSelected_ = false;
    SleepSeconds(wait);
    wait = std::min(wait * 2, std::max(IntervalSeconds, FirstRetrySeconds));
  }
}

void TImapInPlaceFilter::LogIn(ImapClient& client) {
  client.SetAccount(Username, Password, Host, Port);
  client.SetReadTimeout(ReadTimeoutMs);
  client.SetMinimumLiteralRate(LiteralRate);
  client.SetLog([this](const std::string& line) { Log(line); });
  client.SetInterrupt(&stop_);
  client.SetMessageKeep(MessageKeep);
  client.SetSecurity(Security.mode, Security.mode != AccountSecurity::Plain && Security.allowInvalidCertificate,
                     ExtraAuthorities());
  if (Security.auth == AccountAuth::OAuth2) {
    const LogInOutcome outcome = OAuthLogIn(
        [&](const std::string& token) {
          client.SetOAuthToken(token);
          client.Connect(ConnectTimeoutMs);
        },
        [&] { return client.OAuthMechanism(); });
    if (outcome == LogInOutcome::Failed) throw EMailConnectError(MailProtocol::Imap, "no connection for the OAuth log-in");
    if (outcome != LogInOutcome::LoggedIn) throw EReported();
  } else {
    try {
      client.Connect(ConnectTimeoutMs);
    } catch (const EMailReplyError& refusal) {
      // A refused password stays refused: asking again within seconds only trips the server's
      // lock-out, so the next try waits for the account's interval.
      ReportLogInFailure(std::current_exception());
      Log(RefusedLogInText(refusal) + "; next try in " + std::to_string(IntervalSeconds) + " s");
      throw EReported();
    } catch (...) {
      ReportLogInFailure(std::current_exception());
      throw;
    }
    ReportLoggedIn();
  }
  if (!client.OverlookedCertificateProblems().empty()) {
    Log("certificate accepted although it failed verification, as the account allows: " +
        client.OverlookedCertificateProblems());
  }
}

void TImapInPlaceFilter::Session() {
  ImapClient client;
  LogIn(client);
  if (!ledger_) ledger_ = std::make_unique<ImapLedger>(LedgerPath);
  folders_ = FindFolders(client);
  SentReader.NewSession();
  RecoverUnfinished(client);
  LearnSortedMail(client);
  SelectInbox(client);
  watchingSince_ = std::chrono::steady_clock::now();
  if (!toldWatching_) {
    toldWatching_ = true;
    if (Receiving) Log("delivery target: watching INBOX and Junk for your moves, to learn from them");
    Log(client.Has("IDLE") ? "watching INBOX (IDLE)"
                           : "checking INBOX every " + std::to_string(IntervalSeconds) + " s (the server has no IDLE)");
  }
  while (!stop_) {
    settings_ = CurrentSettings ? CurrentSettings() : InPlaceSettings{};
    if (settings_.learning) LearnHeldMoves(client);
    ProcessInbox(client, folders_);
    CheckJunk(client, folders_);  // may look for the folders again
    if (settings_.learning && NoteSent &&
        SentReader.ReadNew(client, *ledger_, AccountName, stop_, NoteSent, [this](const std::string& l) { Log(l); })) {
      SelectInbox(client);
      inboxReselected_ = true;
    }
    // After the new mail: a message back in INBOX from a folder that is gone is still known
    // for a rescue by the rows this closes.
    PruneLedger(client);
    LogAlerts(client);
    WaitForChange(client);
  }
  client.Logout();
}

// RFC 3501 wants [ALERT]s shown; a server that repeats one at every SELECT would fill the log.
void TImapInPlaceFilter::LogAlerts(ImapClient& client) {
  for (const std::string& alert : client.TakeAlerts()) {
    if (toldAlerts_.count(alert)) continue;
    if (toldAlerts_.size() >= kMaxToldAlerts) toldAlerts_.clear();
    toldAlerts_.insert(alert);
    Log("the server says: " + LoggableText(alert, 500));
  }
}

// IDLE until the server announces a change or the interval (at most 25 minutes) is over;
// a server without IDLE is asked again after the interval. Either way the next command must
// be answered within the read time-out, or the connection counts as lost.
void TImapInPlaceFilter::WaitForChange(ImapClient& client) {
  // News that came while other commands ran (or while Junk was selected) is looked at first.
  const bool reselected = std::exchange(inboxReselected_, false);
  if (client.TakeMailboxChanged() || reselected) return;
  if (!client.Has("IDLE")) {
    for (int left = IntervalSeconds; left > 0 && !stop_; left -= IdleRenewSeconds) {
      SleepSeconds(std::min(left, IdleRenewSeconds));
      if (left > IdleRenewSeconds) client.Noop();
    }
    return;
  }
  client.StartIdle();
  // News that came with the go-ahead is already read: waiting for more would sit on it.
  if (!client.TakeMailboxChanged()) client.WaitInIdle(std::min(IntervalSeconds, IdleRenewSeconds) * 1000);
  client.EndIdle();
}

void TImapInPlaceFilter::SurviveRefusal(ImapClient& client, const EMailReplyError& refusal) {
  try {
    client.Noop();
  } catch (const EMailReplyError&) {
    throw EMailReplyError(MailProtocol::Imap, std::string(refusal.what()) +
                                                  " (the server refuses every command now; nothing more is done until it works again)");
  }
}

std::optional<ImapMailbox> TImapInPlaceFilter::SelectElsewhere(ImapClient& client, const std::string& folder) {
  try {
    return client.Select(folder, /*readOnly=*/true);
  } catch (const EMailReplyError& refusal) {
    SurviveRefusal(client, refusal);
    ledger_->CloseMovesInto(AccountName, folder);
    Log("the folder " + DisplayMailboxName(folder) + " cannot be opened (" + refusal.what() +
        "); the messages moved there before are no longer looked for");
    return std::nullopt;
  }
}

void TImapInPlaceFilter::ReselectInbox(ImapClient& client) {
  const uint32_t validity = inbox_.uidValidity;
  inbox_ = client.Select(kInbox);
  inboxReselected_ = true;  // what came meanwhile went unannounced
  if (inbox_.uidValidity != validity) throw EMailProtocolError(MailProtocol::Imap, "INBOX was renumbered meanwhile");
}

bool TImapInPlaceFilter::StillThere(ImapClient& client, const ImapMailbox& box, CopyAt& copy,
                                    const std::set<uint32_t>& taken) {
  if (copy.uid != 0 && copy.validity == box.uidValidity) {
    bool there = false;
    client.ListMessages(std::to_string(copy.uid), [&](const ImapMessageInfo& info) {
      there = there || (info.uid == copy.uid && !info.HasFlag("\\Deleted"));
    });
    return there;
  }
  ImapCommand criteria;
  if (!copy.messageId.empty()) {
    criteria = {{"HEADER Message-ID ", false}, ImapString(copy.messageId)};
  } else if (copy.size > 0) {
    criteria = {{"LARGER " + std::to_string(copy.size - 1) + " SMALLER " + std::to_string(copy.size + 1), false}};
  } else {
    return false;  // nothing to know it by: it counts as gone
  }
  if (box.exists == 0) return false;
  std::vector<uint32_t> found = client.Search(criteria);
  if (found.size() > kMaxCandidates) found.erase(found.begin(), found.end() - kMaxCandidates);
  if (found.empty()) return false;
  std::vector<uint32_t> candidates;
  client.ListMessages(FormatUidSet(found), [&](const ImapMessageInfo& info) {
    if (!info.HasFlag("\\Deleted") && (copy.size == 0 || info.size == copy.size) && !taken.count(info.uid))
      candidates.push_back(info.uid);
  });
  if (candidates.empty()) return false;
  uint32_t same = 0;
  if (copy.digest.empty()) {
    same = candidates.front();
  } else {
    client.FetchMessages(FormatUidSet(candidates), [&](ImapMessage&& message) {
      if (same == 0 && Md5Hex(message.text) == copy.digest) same = message.info.uid;
    });
  }
  if (same == 0) return false;
  copy.validity = box.uidValidity;
  copy.uid = same;
  return true;
}

TImapInPlaceFilter::Folders TImapInPlaceFilter::FindFolders(ImapClient& client) {
  const std::vector<ImapFolder> folders = client.ListFolders();
  const std::string prefix = client.PersonalNamespacePrefix();
  settings_ = CurrentSettings ? CurrentSettings() : InPlaceSettings{};
  const auto& actions = settings_.actions;
  const bool stores = std::find(actions.begin(), actions.end(), FilterAction::Store) != actions.end();
  const bool deletes = std::find(actions.begin(), actions.end(), FilterAction::Delete) != actions.end();
  Folders found;
  found.junk = EnsureFolder(client, folders, FolderRole::Junk, prefix, stores);
  found.trash = EnsureFolder(client, folders, FolderRole::Trash, prefix, deletes && !Receiving);
  return found;
}

// The configured Junk folder, else the server's; made when a level needs it and there is none.
std::string TImapInPlaceFilter::EnsureFolder(ImapClient& client, const std::vector<ImapFolder>& folders,
                                             FolderRole role, const std::string& prefix, bool needed) {
  std::string name;
  if (role == FolderRole::Junk && !JunkFolder.empty()) {
    name = EncodeMailboxName(JunkFolder);
    const bool exists = std::any_of(folders.begin(), folders.end(), [&](const ImapFolder& f) { return f.name == name; });
    if (exists) return name;
  } else if (const std::optional<FolderPick> pick = PickFolder(folders, role, prefix)) {
    return pick->name;
  } else {
    name = NewFolderName(role, prefix);
  }
  if (!needed || DryRun) return role == FolderRole::Junk && !JunkFolder.empty() ? name : std::string();
  try {
    client.Create(name);
    Log("created the folder " + DisplayMailboxName(name) + " for " + FolderRoleText(role) + " mail");
    return name;
  } catch (const EMailReplyError& refusal) {
    Log("no " + std::string(FolderRoleText(role)) + " folder and none could be made (" + refusal.what() +
        "); such messages stay in INBOX");
    return {};
  }
}

}  // namespace korvant
