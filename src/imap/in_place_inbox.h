// New INBOX mail of an in-place account: found by UID above the mark, judged by the filter
// in batches, moved by its level's action (deliver leaves it, store moves it to Junk with
// $Junk, delete moves it to Trash); the mark moves on with each finished batch. At the first
// start the mail already there is left alone, or the last days of it are judged when the
// account asks for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "imap/in_place_arrivals.h"
#include "imap/in_place_session.h"
#include "imap/in_place_verdict.h"

namespace korvant {

class InboxJudge {
 public:
  using VerdictCallback = std::function<void(InPlaceVerdict)>;
  // Runs on the owner's thread; `done` may be called later (also on the owner's thread).
  using FilterCallback = std::function<void(std::string text, VerdictCallback done)>;

  InboxJudge(InPlaceSession& session, ArrivalClassifier& arrivals, FilterCallback filter);

  // Selects INBOX and settles its mark: the first start, a renumbered INBOX, a scan cut short.
  // Every room that looked elsewhere comes back to INBOX through here.
  void SelectInbox();
  // Judges what came above the mark.
  void ProcessInbox();

 private:
  struct Fetched : InboxMessage {
    bool truncated = false;
    std::optional<InPlaceVerdict> verdict;
  };
  struct NewMessage {
    uint32_t uid = 0;
    uint64_t size = 0;
  };

  void FirstStart();
  void Scan(const FolderMark& mark, bool first);
  void ProcessUids(const std::vector<NewMessage>& messages);
  std::vector<Fetched> FetchBatch(const std::vector<uint32_t>& uids);
  void HandleBatch(std::vector<Fetched>& batch);
  void JudgeAll(std::vector<Fetched*>& messages);
  void MoveAll(const std::string& target, std::vector<Fetched*>& messages, bool junk);
  std::map<uint32_t, std::string> MoveRows(const std::string& target, std::vector<MoveRecord>& rows);
  void FinishMoved(const ImapMoveResult& moved, std::vector<MoveRecord>& rows);
  void Refused(const MoveRecord& row, const EMailReplyError& refusal);
  void SetJunkKeywords(const std::string& uids, bool junk);
  void MarkNotJunk(uint32_t uid);
  void LogVerdict(const Fetched& message, const std::string& what);

  InPlaceSession& session_;
  ArrivalClassifier& arrivals_;
  FilterCallback filter_;
  bool toldLeftDeleted_ = false;
  bool toldNoKeywords_ = false;
};

}  // namespace korvant
