// TImapInPlaceFilter: the thread that keeps one IMAP account's INBOX filtered where it lies.
// It watches INBOX (IDLE, re-issued within the interval and before 29 minutes; a server
// without IDLE is polled at the interval), hands every new message to the same filter as
// POP3 mail, and carries out the level's action on the server: deliver leaves it, store
// moves it to Junk (with $Junk), delete moves it to Trash. Nothing is expunged for good and
// no message is changed. It learns from the user's own moves: a message it saw in INBOX that
// then appears in Junk was put there by the user and is learned as spam; one the user takes
// out of Junk is learned as ham and never moved again, whoever had put it into Junk. Mail that
// reaches Junk without passing through INBOX (the provider's or a mail filter's own filing)
// is nobody's word and is not learned.
// A delivery target is watched the same way for the user's moves only.
// A dropped connection is retried with a wait that grows while sessions fail and starts
// again small after one that worked; Stop() ends the thread soon.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "fetch/mail_thread.h"
#include "imap/imap_client.h"
#include "imap/imap_folders.h"
#include "imap/imap_ledger.h"
#include "imap/sent_folder_reader.h"
#include "store/settings.h"

namespace korvant {

// What the filter said about one message that stays on its server.
struct InPlaceVerdict {
  bool judged = false;  // false: no filter ran (the log says why); the message stays
  SpamLevel level = SpamLevel::Clean;
  std::string spamIndex;    // as the status line gives it
  StringList indicators;
  StringList headerLines;   // the X-KORVANT lines the filter wrote
  // What network answers added to the index ("1.2.3.4 on SpamCop +2.00"): the part of a
  // verdict that `korvant filter` later may not see alike.
  StringList networkFindings;
  // What the reputation database (DATABASE.CFG) added: it learns from every message as it
  // passes, so its answer for a sender's domain changes, and the file `korvant filter` reads
  // is saved only now and then.
  StringList reputationFindings;
};

// A header value or a server's text as one bounded log line: control characters, quotes and
// backslashes escaped, at most `maxBytes` of it kept (then "...").
std::string LoggableText(std::string_view text, size_t maxBytes = 200);

// The end of a verdict's log line: "; network results counted: 1.2.3.4 on SpamCop +2.00, ...",
// then "; reputation database counted: ..."; empty when neither added anything.
std::string CountedFindingsText(const StringList& networkFindings, const StringList& reputationFindings);

// The verdict in a filtered message's own header lines.
InPlaceVerdict VerdictOfFilteredText(const std::string& filteredText, SpamLevel level);

// The message and its verdict as the ledger keeps them for the spam list: Message-ID, sender,
// subject, level, index, indicators and the X-KORVANT lines.
void DescribeInRecord(MoveRecord& row, const std::string& text, const InPlaceVerdict& verdict);

// What the learner reads of a message on an IMAP server: with the receipt line fetched mail
// carries, so it sees the provider's hop alike. Mail KORVANT delivered to a target carries its
// source's receipt already.
std::string LearnableImapText(const std::string& host, const std::string& text, bool deliveryTarget);

// How one message of the mail the user already sorted went: learned (or known already), or
// left out because the printed rules disagree with the folder it is in.
struct SortedLesson {
  enum class Outcome : uint8_t { Learned, Known, LeftOut, Failed } outcome = Outcome::Failed;
  std::string text;  // for the log: how it went
};

// What the settings say now, read at every batch.
struct InPlaceSettings {
  std::array<FilterAction, kLevelCount> actions{};
  bool learning = false;  // "Enable bayesian filtering" is ticked
};

class TImapInPlaceFilter : public TMailThread {
  Q_OBJECT

 public:
  using VerdictCallback = std::function<void(InPlaceVerdict)>;
  // Runs on the owner's thread; `done` may be called later (also on the owner's thread).
  using FilterCallback = std::function<void(std::string text, VerdictCallback done)>;
  // Runs on this thread: learns the message as spam or ham and says how it went.
  using LearnCallback = std::function<std::string(const std::string& text, bool spam)>;
  // Runs on this thread: learns a message the user already sorted unless the printed rules
  // put it at the other end (level 3 in INBOX, level 0 in Junk).
  using LearnSortedCallback = std::function<SortedLesson(const std::string& text, bool spam)>;

  static constexpr int kIdleRenewSeconds = 25 * 60;
  static constexpr size_t kBatchMessages = 50;
  static constexpr size_t kBatchBytes = size_t{32} << 20;

  explicit TImapInPlaceFilter(QObject* parent = nullptr);
  ~TImapInPlaceFilter() override;

  // "user@host:port": names the account in the ledger and the log.
  std::string AccountName;
  // How the log names the account ("alice@host:993 (IMAP in place)"); empty: "IMAP " + AccountName.
  std::string LogName;
  std::string LedgerPath;
  std::string JunkFolder;  // UTF-8; empty: the server's
  int ScanExistingDays = 0;
  bool DryRun = false;
  // A delivery target: KORVANT appends to it and judges nothing there, so new INBOX mail is
  // left alone; the watch only learns from the user's moves into and out of Junk.
  bool Receiving = false;
  int IntervalSeconds = 60;
  int IdleRenewSeconds = kIdleRenewSeconds;
  int FirstRetrySeconds = 5;
  size_t MessageKeep = ImapClient::kDefaultMessageKeep;
  FilterCallback Filter;
  std::function<InPlaceSettings()> CurrentSettings;
  LearnCallback Learn;
  // While learning is on, the Sent folder's new header blocks go here (known correspondents).
  SentFolderReader::Record NoteSent;
  SentFolderReader SentReader;
  // Learning the mail the user already sorted: asked at this time (0: not asked), within the
  // last days (0: any age). Done at the start of a session, once per request.
  int64_t LearnExistingAsked = 0;
  int LearnExistingDays = 0;
  LearnSortedCallback LearnSorted;
  // Runs on this thread after a run of many lessons (the learner refits once).
  std::function<void()> LessonsOver;
  // Runs on the owner's thread: ticks "Enable bayesian filtering"; true when it was off.
  std::function<bool()> TurnLearningOn;

  // Ends the thread soon: every wait for the server is cut short.
  void Stop() { stop_ = true; }
  bool Stopping() const { return stop_; }

 protected:
  void run() override;

 private:
  struct Folders {
    std::string junk, trash;  // as the server names them; empty: none
  };
  struct Fetched {
    uint32_t uid = 0;
    uint64_t size = 0;  // RFC822.SIZE
    std::string text;
    std::string digest;
    std::string messageId;
    bool truncated = false;
    std::optional<InPlaceVerdict> verdict;
  };
  struct NewMessage {
    uint32_t uid = 0;
    uint64_t size = 0;
  };
  enum class Arrival { New, Rescued, LeftAlone };
  // One copy of a message as KORVANT last knew it: the UID where known, else found again by
  // Message-ID (or size) and digest.
  struct CopyAt {
    std::string folder;
    uint32_t validity = 0;
    uint32_t uid = 0;
    std::string digest;  // empty: Message-ID and size must do
    std::string messageId;
    uint64_t size = 0;
  };

  // in_place_filter.cpp: the session around the work
  void Watch();
  void Session();
  void LogIn(ImapClient& client);
  void SleepSeconds(int seconds);
  bool SessionWorked() const;
  void WaitForChange(ImapClient& client);
  Folders FindFolders(ImapClient& client);
  std::string EnsureFolder(ImapClient& client, const std::vector<ImapFolder>& folders, FolderRole role,
                           const std::string& prefix, bool needed);
  void Log(const std::string& text);
  // A NO to one command: the session goes on when the server still answers (true), and ends
  // with the refusal when it refuses a harmless command too (an outage).
  void SurviveRefusal(ImapClient& client, const EMailReplyError& refusal);
  // Selects another folder read-only; nothing (after one log line) when the server refuses it
  // but otherwise works: the folder is gone, and so are the moves KORVANT made into it.
  std::optional<ImapMailbox> SelectElsewhere(ImapClient& client, const std::string& folder);
  void ReselectInbox(ImapClient& client);
  // Whether the copy is still in its folder (selected); a copy found by search gets its UID.
  // A search passes over the UIDs `taken` by other copies of the same bytes.
  bool StillThere(ImapClient& client, const ImapMailbox& box, CopyAt& copy, const std::set<uint32_t>& taken = {});
  // in_place_inbox.cpp: new INBOX mail
  void SelectInbox(ImapClient& client);
  void FirstStart(ImapClient& client);
  void Scan(ImapClient& client, const FolderMark& mark, bool first);
  void ProcessInbox(ImapClient& client, const Folders& folders);
  void ProcessUids(ImapClient& client, const Folders& folders, const std::vector<NewMessage>& messages);
  std::vector<Fetched> FetchBatch(ImapClient& client, const std::vector<uint32_t>& uids);
  void HandleBatch(ImapClient& client, const Folders& folders, std::vector<Fetched>& batch);
  Arrival Classify(ImapClient& client, const Fetched& message);
  std::optional<MoveRecord> FirstThatLeft(ImapClient& client, const std::vector<MoveRecord>& rows);
  Arrival RescueFromJunk(ImapClient& client, const Fetched& message);
  bool JunkCopyLeft(ImapClient& client, const Sighting& sighting);
  void JudgeAll(std::vector<Fetched*>& messages);
  void MoveAll(ImapClient& client, const std::string& target, std::vector<Fetched*>& messages, bool junk);
  std::map<uint32_t, std::string> MoveRows(ImapClient& client, const std::string& target, std::vector<MoveRecord>& rows);
  void FinishMoved(const ImapMoveResult& moved, std::vector<MoveRecord>& rows);
  void Refused(ImapClient& client, const MoveRecord& row, const EMailReplyError& refusal);
  void LogVerdict(const Fetched& message, const std::string& what);
  void LogAlerts(ImapClient& client);
  // Once a day: moves whose messages left their folder are closed, old rows dropped.
  void PruneLedger(ImapClient& client);
  void CheckMovedStillThere(ImapClient& client, const std::string& folder, const std::vector<MoveRecord>& rows,
                            std::vector<int64_t>& gone);
  void SetJunkKeywords(ImapClient& client, const std::string& uids, bool junk);
  void MarkNotJunk(ImapClient& client, uint32_t uid);
  // in_place_junk.cpp: learning from Junk, and unfinished moves
  void CheckJunk(ImapClient& client, const Folders& folders);
  void NoteMailAlreadyInJunk(ImapClient& client, const std::string& junk, const ImapMailbox& status);
  void NoteNewInJunk(const std::string& junk, const ImapMailbox& box, const ImapMessage& message,
                     const std::string& digest);
  void RecoverUnfinished(ImapClient& client);
  void RecoverMove(ImapClient& client, MoveRecord& row);
  std::optional<uint32_t> FindCopy(ImapClient& client, const MoveRecord& row);
  void LearnFromUser(const std::string& text, const std::string& digest, bool spam, const std::string& folder,
                     uint32_t validity, uint32_t uid, const std::string& why);
  // learn_existing.cpp: the mail the user sorted before, and the moves held while learning was off
  struct SortedCandidate;
  struct SortedTally;
  void LearnSortedMail(ImapClient& client);
  std::vector<std::string> HamFolders(ImapClient& client);
  std::vector<SortedCandidate> SortedCandidates(ImapClient& client, const std::vector<std::string>& folders,
                                                size_t cap);
  void LearnSortedClass(ImapClient& client, const std::vector<std::string>& folders, bool spam);
  void LearnSortedBatch(ImapClient& client, const std::vector<SortedCandidate>& batch, bool spam, SortedTally& tally);
  void LearnHeldMoves(ImapClient& client);

  std::atomic<bool> stop_{false};
  std::unique_ptr<ImapLedger> ledger_;
  Folders folders_;
  ImapMailbox inbox_;
  bool inboxSelected_ = false;
  bool inboxReselected_ = false;  // INBOX was selected again: what came meanwhile went unannounced
  bool toldWatching_ = false;
  bool toldLeftDeleted_ = false;
  bool toldNoFolder_ = false;
  bool toldNoKeywords_ = false;
  // The session logged in and selected INBOX, and then handled a message or stayed up long
  // enough: the reconnect wait starts again from its beginning.
  bool sessionWorked_ = false;
  std::optional<std::chrono::steady_clock::time_point> watchingSince_;
  std::optional<std::chrono::steady_clock::time_point> lastPruned_;
  std::set<std::string> toldAlerts_;  // each distinct [ALERT] is logged once
  InPlaceSettings settings_;
};

}  // namespace korvant
