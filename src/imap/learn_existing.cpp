// Trained from day one: the mail the user already sorted is learned when the user asks for it
// (Junk as spam, INBOX and the archive folders as ham), and the user's moves seen while the
// learning filter was off are kept (where the message is, nothing of its content) and learned
// once it is on. The in-place thread does both because it owns the account's session and
// runs inside the program that owns LEARNING.DB; the ledger makes each done once.
//
// Sorted mail is only trusted where the user has had time to sort it (older than two days),
// and not where the printed rules put it at the other end: an INBOX that was never filtered
// holds spam, and a provider's Junk holds its false positives. Answered and flagged messages
// are the surest ham and come first, then the newest.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/digest.h"
#include "imap/arrival_date.h"
#include "imap/in_place_filter.h"
#include "imap/mailbox_name.h"
#include "imap/uid_set.h"

namespace korvant {

namespace {

constexpr const char* kInbox = "INBOX";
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

struct TImapInPlaceFilter::SortedCandidate {
  std::string folder;
  uint32_t validity = 0;
  uint32_t uid = 0;
  bool surest = false;  // answered or flagged
  int64_t arrived = 0;
};

struct TImapInPlaceFilter::SortedTally {
  size_t cap = 0;
  size_t target = 0;  // the cap, or fewer when there are fewer candidates
  size_t learned = 0;
  size_t known = 0;
  size_t leftOut = 0;
  size_t failed = 0;
};

void TImapInPlaceFilter::LearnSortedMail(ImapClient& client) {
  if (LearnExistingAsked <= 0 || !LearnSorted || ledger_->SortedRequestDone(AccountName) >= LearnExistingAsked) return;
  const std::vector<std::string> hamFolders = HamFolders(client);
  std::string window = "older than " + std::to_string(kSortingDays) + " days";
  if (LearnExistingDays > 0) window += ", of the last " + std::to_string(LearnExistingDays) + " days";
  Log("learning the mail you already sorted (" + window + "): " +
      (folders_.junk.empty() ? std::string("no Junk folder, so no spam") : DisplayMailboxName(folders_.junk) + " as spam") +
      ", " + FolderNames(hamFolders) + " as ham");
  if (!folders_.junk.empty()) LearnSortedClass(client, {folders_.junk}, true);
  LearnSortedClass(client, hamFolders, false);
  inboxSelected_ = false;
  if (LessonsOver) LessonsOver();
  if (stop_) throw EMailInterrupted(MailProtocol::Imap);  // the next start goes on with what is left
  ledger_->SetSortedRequestDone(AccountName, LearnExistingAsked);
  bool wasOff = false;
  if (TurnLearningOn) Synchronize([&] { wasOff = TurnLearningOn(); });
  if (wasOff) {
    Log("\"Enable bayesian filtering\" was off and is now ticked, as asking to learn the mail you sorted implies");
    settings_ = CurrentSettings ? CurrentSettings() : InPlaceSettings{};
  }
}

std::vector<std::string> TImapInPlaceFilter::HamFolders(ImapClient& client) {
  std::vector<std::string> folders{kInbox};
  for (const std::string& archive : ArchiveFolders(client.ListFolders(), client.PersonalNamespacePrefix())) {
    if (archive != folders_.junk && archive != folders_.trash && !EqualsCaseless(archive, kInbox))
      folders.push_back(archive);
  }
  return folders;
}

// The messages of the folders old enough and in the window, not looked at before, answered
// and flagged ones first, then the newest.
std::vector<TImapInPlaceFilter::SortedCandidate> TImapInPlaceFilter::SortedCandidates(
    ImapClient& client, const std::vector<std::string>& folders, size_t cap) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string criteria = "BEFORE " + SearchDate(now - kSortingDays * kDay);
  if (LearnExistingDays > 0) criteria += " SINCE " + SearchDate(now - int64_t{LearnExistingDays} * kDay);
  criteria += " NOT DELETED";
  std::vector<SortedCandidate> all;
  for (const std::string& folder : folders) {
    ImapMailbox box;
    try {
      box = client.Select(folder, /*readOnly=*/true);
    } catch (const EMailReplyError& refusal) {
      SurviveRefusal(client, refusal);
      Log("the folder " + DisplayMailboxName(folder) + " cannot be opened (" + refusal.what() + "); not learned from");
      continue;
    }
    if (box.exists == 0) continue;
    std::vector<uint32_t> uids = client.Search(ImapCommand{{criteria, false}});
    const std::vector<uint32_t> surestList = client.Search(ImapCommand{{criteria + " OR ANSWERED FLAGGED", false}});
    const std::set<uint32_t> surest(surestList.begin(), surestList.end());
    std::erase_if(uids, [&](uint32_t uid) { return ledger_->SortedLookedAt(AccountName, folder, box.uidValidity, uid); });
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

void TImapInPlaceFilter::LearnSortedClass(ImapClient& client, const std::vector<std::string>& folders, bool spam) {
  const std::string cls = spam ? "spam" : "ham";
  SortedTally tally;
  tally.cap = SortedCap();
  const std::vector<SortedCandidate> candidates = SortedCandidates(client, folders, tally.cap);
  if (candidates.empty()) {
    Log("nothing new to learn as " + cls + " in " + FolderNames(folders));
    return;
  }
  tally.target = std::min(tally.cap, candidates.size());
  Log("learning up to " + Grouped(tally.target) + " " + cls + " of " + Grouped(candidates.size()) + " messages in " +
      FolderNames(folders) + " (answered and flagged first, then the newest)");
  for (size_t start = 0; start < candidates.size() && tally.learned + tally.known < tally.cap && !stop_;) {
    const size_t room = std::min(kBatchMessages, tally.cap - tally.learned - tally.known);
    const size_t end = std::min(candidates.size(), start + room);
    const std::vector<SortedCandidate> batch(candidates.begin() + static_cast<std::ptrdiff_t>(start),
                                             candidates.begin() + static_cast<std::ptrdiff_t>(end));
    LearnSortedBatch(client, batch, spam, tally);
    start = end;
  }
  std::string summary = "learned " + Grouped(tally.learned) + " " + cls + " from " + FolderNames(folders);
  if (tally.known > 0) summary += " (" + Grouped(tally.known) + " more were known already)";
  if (tally.leftOut > 0)
    summary += "; left out " + Grouped(tally.leftOut) + " that the printed rules put at level " +
               (spam ? "0 (clean)" : "3 (definitely spam)");
  if (tally.failed > 0) summary += "; " + Grouped(tally.failed) + " could not be learned (tried again next time)";
  Log(summary);
}

// One batch, folder by folder in the candidates' order (each folder selected once per batch).
void TImapInPlaceFilter::LearnSortedBatch(ImapClient& client, const std::vector<SortedCandidate>& batch, bool spam,
                                          SortedTally& tally) {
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
    if (stop_) return;
    const ImapMailbox box = client.Select(folder, /*readOnly=*/true);
    if (box.uidValidity != validity[folder]) {
      Log("the server renumbered " + DisplayMailboxName(folder) + " meanwhile; its messages are looked at next time");
      continue;
    }
    client.FetchMessages(FormatUidSet(byFolder[folder]), [&](ImapMessage&& message) {
      if (message.info.HasFlag("\\Deleted")) return;
      const std::string where = DisplayMailboxName(folder) + " UID " + std::to_string(message.info.uid);
      const SortedLesson lesson = LearnSorted(LearnableImapText(Host, message.text, Receiving), spam);
      switch (lesson.outcome) {
        case SortedLesson::Outcome::Learned: ++tally.learned; break;
        case SortedLesson::Outcome::Known: ++tally.known; break;
        case SortedLesson::Outcome::LeftOut: ++tally.leftOut; Log(where + ": " + lesson.text); break;
        case SortedLesson::Outcome::Failed:
          ++tally.failed;
          Log(where + ": " + lesson.text);
          return;
      }
      if (lesson.outcome != SortedLesson::Outcome::LeftOut)
        ledger_->RecordLearned(AccountName, Md5Hex(message.text), spam ? 1 : 0, folder, message.info.uid);
      ledger_->RecordSortedLookedAt(AccountName, folder, box.uidValidity, message.info.uid,
                                    lesson.outcome == SortedLesson::Outcome::LeftOut ? "left out" : "learned");
      if (lesson.outcome == SortedLesson::Outcome::Learned && tally.learned % kProgressStep == 0)
        Log("learned " + Grouped(tally.learned) + " of " + Grouped(tally.target) + " " + cls + " ...");
    }, kBatchBytes);
  }
  sessionWorked_ = true;
}

// The user's moves kept while the learning filter was off, fetched again by UID: one whose
// message is no longer there (or is another message now) is dropped and counted.
void TImapInPlaceFilter::LearnHeldMoves(ImapClient& client) {
  const std::vector<HeldMove> held = ledger_->HeldMoves(AccountName);
  if (held.empty() || !Learn) return;
  std::map<std::string, std::vector<HeldMove>> byFolder;
  for (const HeldMove& move : held) byFolder[move.folder].push_back(move);
  size_t learned = 0;
  for (const auto& [folder, moves] : byFolder) {
    std::optional<ImapMailbox> box;
    try {
      box = client.Select(folder, /*readOnly=*/true);
    } catch (const EMailReplyError& refusal) {
      SurviveRefusal(client, refusal);
    }
    for (size_t start = 0; start < moves.size() && !stop_; start += kBatchMessages) {
      std::map<uint32_t, const HeldMove*> waiting;
      for (size_t i = start; i < std::min(moves.size(), start + kBatchMessages); ++i) {
        if (box && moves[i].uidValidity == box->uidValidity) waiting[moves[i].uid] = &moves[i];
      }
      std::vector<uint32_t> uids;
      for (const auto& [uid, move] : waiting) uids.push_back(uid);
      if (!uids.empty()) {
        client.FetchMessages(FormatUidSet(uids), [&](ImapMessage&& message) {
          const auto found = waiting.find(message.info.uid);
          if (found == waiting.end() || message.info.HasFlag("\\Deleted")) return;
          const HeldMove& move = *found->second;
          if (!move.messageId.empty() && FirstHeaderValue(message.text, "Message-ID") != move.messageId) return;
          const std::string outcome = Learn(LearnableImapText(Host, message.text, Receiving), move.spam);
          ledger_->RecordLearned(AccountName, Md5Hex(message.text), move.spam ? 1 : 0, folder, move.uid);
          Log(DisplayMailboxName(folder) + " UID " + std::to_string(move.uid) + ", a move kept while the learning "
              "filter was off: " + outcome);
          ++learned;
        }, kBatchBytes);
      }
      for (size_t i = start; i < std::min(moves.size(), start + kBatchMessages); ++i) ledger_->ForgetHeldMove(moves[i].id);
    }
    if (stop_) break;
  }
  inboxSelected_ = false;
  inboxReselected_ = true;
  if (stop_) return;
  const size_t dropped = held.size() - learned;
  Log("learned " + std::to_string(learned) + " of the " + std::to_string(held.size()) +
      " moves kept while the learning filter was off" +
      (dropped > 0 ? "; " + std::to_string(dropped) + " dropped: their messages are no longer on the server" : ""));
}

}  // namespace korvant
