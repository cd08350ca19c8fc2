#include "imap/in_place_filter.h"

#include <QThread>

#include <algorithm>
#include <utility>
#include <stdexcept>
#include <chrono>

#include "base/platform.h"
#include "imap/mailbox_name.h"

namespace korvant {

namespace {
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
}  // namespace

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

void TImapInPlaceFilter::Log(const std::string& text) { ReportDebug("IMAP " + AccountName + ": " + text); }

void TImapInPlaceFilter::SleepSeconds(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stop_ && std::chrono::steady_clock::now() < until) QThread::msleep(100);
}

// One session after another until stopped; a failed one is retried after a wait that
// doubles up to the account's interval.
void TImapInPlaceFilter::Watch() {
  int wait = std::min(FirstRetrySeconds, IntervalSeconds);
  while (!stop_) {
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
    client.Connect(ConnectTimeoutMs);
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
  const Folders folders = folders_;
  RecoverUnfinished(client);
  SelectInbox(client);
  if (!toldWatching_) {
    toldWatching_ = true;
    if (Receiving) Log("delivery target: watching INBOX and Junk for your moves, to learn from them");
    Log(client.Has("IDLE") ? "watching INBOX (IDLE)"
                           : "checking INBOX every " + std::to_string(IntervalSeconds) + " s (the server has no IDLE)");
  }
  while (!stop_) {
    settings_ = CurrentSettings ? CurrentSettings() : InPlaceSettings{};
    ProcessInbox(client, folders);
    CheckJunk(client, folders);
    for (const std::string& alert : client.TakeAlerts()) Log("the server says: " + alert);
    WaitForChange(client);
  }
  client.Logout();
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
  client.WaitInIdle(std::min(IntervalSeconds, IdleRenewSeconds) * 1000);
  client.EndIdle();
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
