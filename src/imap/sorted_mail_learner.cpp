// Trained from day one: the mail the user already sorted is learned when the user asks for it
// (Junk as spam, INBOX and the archive folders as ham), and the user's moves seen while the
// learning filter was off are kept (where the message is, nothing of its content) and learned
// once it is on. The in-place watch does both because it owns the account's session and
// runs inside the program that owns LEARNING.DB; the ledger makes each done once.
//
// Sorted mail is only trusted where the user has had time to sort it (older than two days),
// and not where the printed rules put it at the other end: an INBOX that was never filtered
// holds spam, and a provider's Junk holds its false positives. Answered and flagged messages
// are the surest ham and come first, then the newest.
#include "imap/sorted_mail_learner.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "base/digest.h"
#include "fetch/mail_thread.h"
#include "imap/arrival_date.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"

namespace korvant {

namespace {

constexpr size_t kSortedCap = 2000;  // of each class
constexpr size_t kProgressStep = 500;
constexpr int64_t kSortingDays = 2;
constexpr int64_t kDay = 86400;
// Of each folder only the newest few times the cap are looked at: enough when some are left out.
constexpr size_t kCandidatesPerCap = 2;

// A smaller cap for tests, which cannot put thousands of messages into a test server quickly.
size_t SortedCap() {
  if (const char* text = std::getenv("KORVANT_TEST_SORTED_CAP")) {
    const long cap = std::strtol(text, nullptr, 10);
    if (cap > 0) return static_cast<size_t>(cap);
  }
  return kSortedCap;
}

// "2,000": the log's counts as people read them.
std::string Grouped(size_t count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

// "05-Dec-2026": the date form of SEARCH BEFORE and SINCE (the server compares it in its own zone).
std::string SearchDate(int64_t seconds) {
  const std::string internal = FormatInternalDate(seconds);
  return internal.substr(0, internal.find(' '));
}

std::string FolderNames(const std::vector<std::string>& folders) {
  std::string names;
  for (const std::string& folder : folders) names += (names.empty() ? "" : ", ") + DisplayMailboxName(folder);
  return names;
}

}  // namespace

std::string LearnableImapText(const std::string& host, const std::string& text, bool deliveryTarget) {
  if (deliveryTarget) {
    TextLineReader lines(text);
    for (std::string_view line; lines.Next(line) && !line.empty();) {
      if (StartsWithCaseless(line, "X-KORVANT-Received:")) return text;
    }
  }
  return TMailThread::ReceivedText(host, text);
}

SortedMailLearner::SortedMailLearner(InPlaceSession& session, Hooks hooks, SentFolderReader& sentReader)
    : session_(session), hooks_(std::move(hooks)), sentReader_(sentReader) {}

// While the learning filter is off the move is kept in the ledger (where the message is, its
// Message-ID, the class; nothing of its content), so ticking the box later loses nothing.
void SortedMailLearner::LearnFromUser(const std::string& text, const std::string& digest, bool spam,
                                      const std::string& folder, uint32_t validity, uint32_t uid,
                                      const std::string& why) {
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  const std::string where = DisplayMailboxName(folder) + " UID " + std::to_string(uid) + ": " + why;
  if (!session_.settings.learning) {
    ledger.HoldMove({0, account, folder, validity, uid, FirstHeaderValue(text, "Message-ID"), spam});
    session_.Log(where + "; not learned (the learning filter is off): kept to be learned as " +
                 (spam ? "spam" : "ham") + " when it is turned on");
    return;
  }
  const std::string outcome =
      hooks_.learn ? hooks_.learn(LearnableImapText(session_.account.host, text, session_.account.receiving), spam)
                   : "not learned";
  ledger.RecordLearned(account, digest, spam ? 1 : 0, folder, uid);
  session_.Log(where + ": " + outcome);
}

bool SortedMailLearner::ReadSent() {
  return session_.settings.learning && hooks_.noteSent &&
         sentReader_.ReadNew(session_.Client(), session_.Ledger(), session_.account.name, session_.StopFlag(),
                             hooks_.noteSent, [this](const std::string& line) { session_.Log(line); });
}

struct SortedMailLearner::SortedCandidate {
  std::string folder;
  uint32_t validity = 0;
  uint32_t uid = 0;
  bool surest = false;  // answered or flagged
  int64_t arrived = 0;
};

struct SortedMailLearner::SortedTally {
  size_t cap = 0;
  size_t target = 0;  // the cap, or fewer when there are fewer candidates
  size_t learned = 0;
  size_t known = 0;
  size_t leftOut = 0;
  size_t failed = 0;
};

void SortedMailLearner::LearnSortedMail() {
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  if (session_.account.learnExistingAsked <= 0 || !hooks_.learnSorted ||
      ledger.SortedRequestDone(account) >= session_.account.learnExistingAsked)
    return;
  const std::vector<std::string> hamFolders = HamFolders();
  std::string window = "older than " + std::to_string(kSortingDays) + " days";
  if (session_.account.learnExistingDays > 0)
    window += ", of the last " + std::to_string(session_.account.learnExistingDays) + " days";
  session_.Log("learning the mail you already sorted (" + window + "): " +
               (session_.folders.junk.empty() ? std::string("no Junk folder, so no spam")
                                              : DisplayMailboxName(session_.folders.junk) + " as spam") +
               ", " + FolderNames(hamFolders) + " as ham");
  if (!session_.folders.junk.empty()) LearnSortedClass({session_.folders.junk}, true);
  LearnSortedClass(hamFolders, false);
  session_.inboxSelected = false;
  if (hooks_.lessonsOver) hooks_.lessonsOver();
  if (session_.Stopping()) throw EMailInterrupted(MailProtocol::Imap);  // the next start goes on with what is left
  ledger.SetSortedRequestDone(account, session_.account.learnExistingAsked);
  bool wasOff = false;
  if (hooks_.turnLearningOn) session_.RunOnOwnerThread([&] { wasOff = hooks_.turnLearningOn(); });
  if (wasOff) {
    session_.Log(
        "\"Enable bayesian filtering\" was off and is now ticked, as asking to learn the mail you sorted implies");
    session_.ReadSettings();
  }
}

std::vector<std::string> SortedMailLearner::HamFolders() {
  ImapClient& client = session_.Client();
  std::vector<std::string> folders{InPlaceSession::kInbox};
  for (const std::string& archive : ArchiveFolders(client.ListFolders(), client.PersonalNamespacePrefix())) {
    if (archive != session_.folders.junk && archive != session_.folders.trash &&
        !EqualsCaseless(archive, InPlaceSession::kInbox))
      folders.push_back(archive);
  }
  return folders;
}

// The messages of the folders old enough and in the window, not looked at before, answered
// and flagged ones first, then the newest.
std::vector<SortedMailLearner::SortedCandidate> SortedMailLearner::SortedCandidates(
    const std::vector<std::string>& folders, size_t cap) {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string criteria = "BEFORE " + SearchDate(now - kSortingDays * kDay);
  if (session_.account.learnExistingDays > 0)
    criteria += " SINCE " + SearchDate(now - int64_t{session_.account.learnExistingDays} * kDay);
  criteria += " NOT DELETED";
  std::vector<SortedCandidate> all;
  for (const std::string& folder : folders) {
    ImapMailbox box;
    try {
      box = client.Select(folder, /*readOnly=*/true);
    } catch (const EMailReplyError& refusal) {
      session_.SurviveRefusal(refusal);
      session_.Log("the folder " + DisplayMailboxName(folder) + " cannot be opened (" + refusal.what() +
                   "); not learned from");
      continue;
    }
    if (box.exists == 0) continue;
    std::vector<uint32_t> uids = client.Search(ImapCommand{{criteria, false}});
    const std::vector<uint32_t> surestList = client.Search(ImapCommand{{criteria + " OR ANSWERED FLAGGED", false}});
    const std::set<uint32_t> surest(surestList.begin(), surestList.end());
    std::erase_if(uids, [&](uint32_t uid) { return ledger.SortedLookedAt(account, folder, box.uidValidity, uid); });
    std::sort(uids.begin(), uids.end(), [&](uint32_t a, uint32_t b) {
      return surest.count(a) != surest.count(b) ? surest.count(a) > surest.count(b) : a > b;
    });
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.size() > cap * kCandidatesPerCap) uids.resize(cap * kCandidatesPerCap);
    if (uids.empty()) continue;
    std::map<uint32_t, int64_t> arrived;
    client.ListMessages(FormatUidSet(uids), [&](const ImapMessageInfo& info) {
      arrived[info.uid] = ParseInternalDate(info.internalDate).value_or(0);
    });
    for (const uint32_t uid : uids) {
      if (arrived.count(uid)) all.push_back({folder, box.uidValidity, uid, surest.count(uid) > 0, arrived[uid]});
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const SortedCandidate& a, const SortedCandidate& b) {
    return a.surest != b.surest ? a.surest : a.arrived > b.arrived;
  });
  return all;
}

void SortedMailLearner::LearnSortedClass(const std::vector<std::string>& folders, bool spam) {
  const std::string cls = spam ? "spam" : "ham";
  SortedTally tally;
  tally.cap = SortedCap();
  const std::vector<SortedCandidate> candidates = SortedCandidates(folders, tally.cap);
  if (candidates.empty()) {
    session_.Log("nothing new to learn as " + cls + " in " + FolderNames(folders));
    return;
  }
  tally.target = std::min(tally.cap, candidates.size());
  session_.Log("learning up to " + Grouped(tally.target) + " " + cls + " of " + Grouped(candidates.size()) +
               " messages in " + FolderNames(folders) + " (answered and flagged first, then the newest)");
  for (size_t start = 0;
       start < candidates.size() && tally.learned + tally.known < tally.cap && !session_.Stopping();) {
    const size_t room = std::min(InPlaceSession::kBatchMessages, tally.cap - tally.learned - tally.known);
    const size_t end = std::min(candidates.size(), start + room);
    const std::vector<SortedCandidate> batch(candidates.begin() + static_cast<std::ptrdiff_t>(start),
                                             candidates.begin() + static_cast<std::ptrdiff_t>(end));
    LearnSortedBatch(batch, spam, tally);
    start = end;
  }
  std::string summary = "learned " + Grouped(tally.learned) + " " + cls + " from " + FolderNames(folders);
  if (tally.known > 0) summary += " (" + Grouped(tally.known) + " more were known already)";
  if (tally.leftOut > 0)
    summary += "; left out " + Grouped(tally.leftOut) + " that the printed rules put at level " +
               (spam ? "0 (clean)" : "3 (definitely spam)");
  if (tally.failed > 0) summary += "; " + Grouped(tally.failed) + " could not be learned (tried again next time)";
  session_.Log(summary);
}

// One batch, folder by folder in the candidates' order (each folder selected once per batch).
void SortedMailLearner::LearnSortedBatch(const std::vector<SortedCandidate>& batch, bool spam, SortedTally& tally) {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  std::vector<std::string> order;
  std::map<std::string, std::vector<uint32_t>> byFolder;
  std::map<std::string, uint32_t> validity;
  for (const SortedCandidate& candidate : batch) {
    if (!byFolder.count(candidate.folder)) order.push_back(candidate.folder);
    byFolder[candidate.folder].push_back(candidate.uid);
    validity[candidate.folder] = candidate.validity;
  }
  const std::string cls = spam ? "spam" : "ham";
  for (const std::string& folder : order) {
    if (session_.Stopping()) return;
    const ImapMailbox box = client.Select(folder, /*readOnly=*/true);
    if (box.uidValidity != validity[folder]) {
      session_.Log("the server renumbered " + DisplayMailboxName(folder) +
                   " meanwhile; its messages are looked at next time");
      continue;
    }
    client.FetchMessages(
        FormatUidSet(byFolder[folder]),
        [&](ImapMessage&& message) {
          if (message.info.HasFlag("\\Deleted")) return;
          const std::string where = DisplayMailboxName(folder) + " UID " + std::to_string(message.info.uid);
          const SortedLesson lesson = hooks_.learnSorted(
              LearnableImapText(session_.account.host, message.text, session_.account.receiving), spam);
          switch (lesson.outcome) {
            case SortedLesson::Outcome::Learned: ++tally.learned; break;
            case SortedLesson::Outcome::Known: ++tally.known; break;
            case SortedLesson::Outcome::LeftOut:
              ++tally.leftOut;
              session_.Log(where + ": " + lesson.text);
              break;
            case SortedLesson::Outcome::Failed:
              ++tally.failed;
              session_.Log(where + ": " + lesson.text);
              return;
          }
          if (lesson.outcome != SortedLesson::Outcome::LeftOut)
            ledger.RecordLearned(account, Md5Hex(message.text), spam ? 1 : 0, folder, message.info.uid);
          ledger.RecordSortedLookedAt(account, folder, box.uidValidity, message.info.uid,
                                      lesson.outcome == SortedLesson::Outcome::LeftOut ? "left out" : "learned");
          if (lesson.outcome == SortedLesson::Outcome::Learned && tally.learned % kProgressStep == 0)
            session_.Log("learned " + Grouped(tally.learned) + " of " + Grouped(tally.target) + " " + cls + " ...");
        },
        InPlaceSession::kBatchBytes);
  }
  session_.worked = true;
}

// The user's moves kept while the learning filter was off, fetched again by UID: one whose
// message is no longer there (or is another message now) is dropped and counted.
void SortedMailLearner::LearnHeldMoves() {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  const std::vector<HeldMove> held = ledger.HeldMoves(account);
  if (held.empty() || !hooks_.learn) return;
  std::map<std::string, std::vector<HeldMove>> byFolder;
  for (const HeldMove& move : held) byFolder[move.folder].push_back(move);
  size_t learned = 0;
  for (const auto& [folder, moves] : byFolder) {
    std::optional<ImapMailbox> box;
    try {
      box = client.Select(folder, /*readOnly=*/true);
    } catch (const EMailReplyError& refusal) {
      session_.SurviveRefusal(refusal);
    }
    for (size_t start = 0; start < moves.size() && !session_.Stopping(); start += InPlaceSession::kBatchMessages) {
      std::map<uint32_t, const HeldMove*> waiting;
      for (size_t i = start; i < std::min(moves.size(), start + InPlaceSession::kBatchMessages); ++i) {
        if (box && moves[i].uidValidity == box->uidValidity) waiting[moves[i].uid] = &moves[i];
      }
      std::vector<uint32_t> uids;
      for (const auto& [uid, move] : waiting) uids.push_back(uid);
      if (!uids.empty()) {
        client.FetchMessages(
            FormatUidSet(uids),
            [&](ImapMessage&& message) {
              const auto found = waiting.find(message.info.uid);
              if (found == waiting.end() || message.info.HasFlag("\\Deleted")) return;
              const HeldMove& move = *found->second;
              if (!move.messageId.empty() && FirstHeaderValue(message.text, "Message-ID") != move.messageId) return;
              const std::string outcome = hooks_.learn(
                  LearnableImapText(session_.account.host, message.text, session_.account.receiving), move.spam);
              ledger.RecordLearned(account, Md5Hex(message.text), move.spam ? 1 : 0, folder, move.uid);
              session_.Log(DisplayMailboxName(folder) + " UID " + std::to_string(move.uid) +
                           ", a move kept while the learning "
                           "filter was off: " +
                           outcome);
              ++learned;
            },
            InPlaceSession::kBatchBytes);
      }
      for (size_t i = start; i < std::min(moves.size(), start + InPlaceSession::kBatchMessages); ++i)
        ledger.ForgetHeldMove(moves[i].id);
    }
    if (session_.Stopping()) break;
  }
  session_.inboxSelected = false;
  session_.inboxReselected = true;
  if (session_.Stopping()) return;
  const size_t dropped = held.size() - learned;
  session_.Log(
      "learned " + std::to_string(learned) + " of the " + std::to_string(held.size()) +
      " moves kept while the learning filter was off" +
      (dropped > 0 ? "; " + std::to_string(dropped) + " dropped: their messages are no longer on the server" : ""));
}

}  // namespace korvant
