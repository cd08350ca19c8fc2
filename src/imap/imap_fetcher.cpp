/*
 * Empties the IMAP INBOX once per pass, like a POP3 account. run starts Execute through
 * RunFetchPass. Execute selects INBOX and lists its UIDs, removes those the journal already holds,
 * then fetches the rest one by one: each is handed over, journalled and then removed. At the end
 * the journal is trimmed to the UIDs the server still holds. A failure with one message is logged
 * and the next one follows; any other exception ends the pass with a log line.
 */
#include "imap/imap_fetcher.h"

#include <vector>


namespace korvant {

namespace {
constexpr MailProtocol kImap = MailProtocol::Imap;
}  // namespace

TImapFetcher::TImapFetcher(QObject* parent) : TImapAccountThread(parent) {}

TImapFetcher::~TImapFetcher() = default;

void TImapFetcher::run() {
  RunFetchPass([this] { Execute(); });
}

TImapFetcher::LogInOutcome TImapFetcher::LogIn(ImapClient& client) {
  client.SetMessageKeep(MaxMessageBytes);
  std::string problem;
  const LogInOutcome outcome = LogInImap(client, problem);
  // An OAuth log-in reports its own outcomes and leaves `problem` empty.
  if (outcome == LogInOutcome::Reported && !problem.empty())
    ReportDebug("IMAP account " + Username + " at host " + HostAndPort() + ": " + problem);
  return outcome;
}

// Entries carry UIDVALIDITY, so a renumbered mailbox matches none of the old ones; validity 7 and
// UID 42 give "7:42".
std::string TImapFetcher::JournalId(uint32_t uid) const { return std::to_string(validity_) + ":" + std::to_string(uid); }

void TImapFetcher::Execute() {
  WaitStartDelay();
  try {
    ImapClient client;
    if (!GoesOnAfter(LogIn(client))) return;
    ReportOverlookedCertificate(client.OverlookedCertificateProblems());
    const ImapMailbox inbox = client.Select("INBOX");
    // Must be set before the first JournalId call below.
    validity_ = inbox.uidValidity;
    std::vector<uint32_t> waiting;
    std::set<uint32_t> present;
    if (inbox.exists > 0) {
      client.ListMessages("1:*", [&](const ImapMessageInfo& info) {
        present.insert(info.uid);
        // Messages already flagged \Deleted count as present but are neither fetched nor removed
        // here.
        if (!info.HasFlag("\\Deleted")) waiting.push_back(info.uid);  // the user is deleting it
      });
    }
    if (!JournalFile.empty()) journal_.emplace(JournalFile);
    // These UIDs stay in `waiting`, but the journal check in the loop below skips them, so they
    // are never stored twice.
    RemoveJournalled(client, waiting);
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (!journal_ || !journal_->Contains(JournalId(waiting[i]))) FetchOne(client, waiting[i], i + 1, waiting.size());
    }
    // What the server no longer holds needs no entry: its removal has taken effect.
    std::set<uint32_t> left;
    // With UIDPLUS this pass may have expunged messages, so the server is listed again. Without
    // UIDPLUS nothing was expunged, and the first listing still holds. With an empty journal there
    // is nothing to trim.
    if (client.Has("UIDPLUS") && journal_ && journal_->Size() > 0)
      client.ListMessages("1:*", [&](const ImapMessageInfo& info) { left.insert(info.uid); });
    else left = present;
    if (journal_) {
      std::set<std::string> kept;
      for (uint32_t uid : left) kept.insert(JournalId(uid));
      journal_->KeepOnly(kept);
    }
    client.Logout();
  } catch (...) {
    ReportDebug("Exception during TImapFetcher.Execute (" + DescribeException(std::current_exception()) + ")");
  }
}

// A session that broke off after the hand-over left these on the server although they are safe here.
void TImapFetcher::RemoveJournalled(ImapClient& client, const std::vector<uint32_t>& waiting) {
  if (!journal_) return;
  std::vector<uint32_t> stored;
  for (uint32_t uid : waiting) {
    if (journal_->Contains(JournalId(uid))) stored.push_back(uid);
  }
  if (stored.empty()) return;
  ReportDebug(std::to_string(stored.size()) + " message(s) on " + HostAndPort() +
              " were stored by an earlier session that ended before the server removed them;"
              " removing them without storing them again.");
  for (uint32_t uid : stored) Remove(client, uid);
}

void TImapFetcher::FetchOne(ImapClient& client, uint32_t uid, size_t position, size_t count) {
  const std::string where = "message UID " + std::to_string(uid) + " (" + std::to_string(position) + " of " +
                            std::to_string(count) + ")";
  std::optional<ImapMessage> message;
  try {
    // Asks for one UID, so the callback runs at most once. No message means the UID vanished in
    // the meantime.
    client.FetchMessages(std::to_string(uid), [&](ImapMessage&& m) { message = std::move(m); });
  } catch (const EMailReplyError&) {
    ReportDebug("Failed retrieving " + where + " !!! (" + DescribeException(std::current_exception()) + ")");
    return;
  }
  if (!message) return;  // gone meanwhile
  if (message->truncated) {
    // Chooses the unit of the log line: 64 << 20 reads "64 MiB", while 1000000 reads "1000000
    // bytes".
    const bool mebibytes = MaxMessageBytes % (size_t{1} << 20) == 0;
    ReportDebug("The " + where + " is larger than " +
                (mebibytes ? std::to_string(MaxMessageBytes >> 20) + " MiB" : std::to_string(MaxMessageBytes) + " bytes") +
                "; it stays on the server.");
    return;
  }
  std::string text = ReceivedText(Host, message->text);
  // Frees the fetched copy, so only `text` holds the message during the hand-over.
  message.reset();  // held once from here on
  try {
    HandOverMessage(std::move(text));
  } catch (...) {
    ReportDebug("Failed handling " + where + " !!! (" + DescribeException(std::current_exception()) + ")");
    return;
  }
  // The entry is written after a successful hand-over and before removal. A break between the two
  // makes the next session remove the message without storing it again.
  if (journal_) {
    try {
      journal_->Add(JournalId(uid));
    } catch (...) {
      ReportDebug("Failed journalling " + where + "; it is fetched again if this session breaks off !!! (" +
                  DescribeException(std::current_exception()) + ")");
    }
  }
  Remove(client, uid);
}

void TImapFetcher::Remove(ImapClient& client, uint32_t uid) {
  const std::string set = std::to_string(uid);
  try {
    // \Deleted comes first, and UID EXPUNGE then removes only this UID. If the server refuses
    // either step, the message stays and a log line tells of it.
    client.AddFlags(set, "(\\Deleted)");
    if (client.Has("UIDPLUS")) {
      client.ExpungeUids(set);
    } else if (!toldLeftDeleted_) {
      toldLeftDeleted_ = true;
      ReportDebug("Host " + HostAndPort() + " has no UIDPLUS: fetched messages stay there marked as deleted until "
                  "your mail program expunges them (KORVANT never expunges the whole INBOX)");
    }
  } catch (const EMailReplyError&) {
    ReportDebug("Failed removing message UID " + set + " from server !!! (" +
                DescribeException(std::current_exception()) + ")");
  }
}

}  // namespace korvant
