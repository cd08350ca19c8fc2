#include "imap/ledger_pruner.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "imap/in_place_inbox.h"
#include "imap/uid_set.h"

namespace korvant {

namespace {
constexpr auto kPruneEvery = std::chrono::hours(24);
// UIDs asked about at once when checking that moved messages are still there.
constexpr size_t kUidsPerCheck = 1000;
}  // namespace

LedgerPruner::LedgerPruner(InPlaceSession& session, InboxJudge& inbox) : session_(session), inbox_(inbox) {}

// Rows that say a message lies in a folder where it no longer is would keep it in the spam
// list for ever (a folder that cannot be opened any more closes its rows with one line); rows
// settled long ago and sightings nobody renewed say nothing any more.
// Sightings of messages still in Junk are renewed here, since taking one out later is a rescue.
void LedgerPruner::PruneLedger() {
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  const auto now = std::chrono::steady_clock::now();
  if (lastPruned_ && now - *lastPruned_ < kPruneEvery) return;
  std::map<std::string, std::vector<MoveRecord>> byFolder;
  for (MoveRecord& row : ledger.MovedOrCopied(account)) byFolder[row.toFolder].push_back(std::move(row));
  if (!session_.folders.junk.empty()) byFolder[session_.folders.junk];  // for its sightings
  std::vector<int64_t> gone;
  for (const auto& [folder, rows] : byFolder) {
    if (session_.Stopping()) return;
    session_.inboxSelected = false;
    CheckMovedStillThere(folder, rows, gone);
  }
  ledger.MarkGone(gone);
  const LedgerPruned pruned = ledger.Prune(account, LedgerCutoff(kLedgerKeepDays));
  lastPruned_ = now;
  inbox_.SelectInbox();
  session_.inboxReselected = true;  // what came meanwhile went unannounced
  if (gone.empty() && !pruned.Any()) return;
  session_.Log("ledger tidied: " + std::to_string(gone.size()) +
               " moved message(s) no longer where they were put (no longer listed as spam), " +
               std::to_string(pruned.moves) + " settled move(s), " + std::to_string(pruned.sightings) +
               " sighting(s) and " + std::to_string(pruned.appends) + " record(s) of delivered mail older than " +
               std::to_string(kLedgerKeepDays) + " days removed");
}

void LedgerPruner::CheckMovedStillThere(const std::string& folder, const std::vector<MoveRecord>& rows,
                                        std::vector<int64_t>& gone) {
  ImapClient& client = session_.Client();
  ImapLedger& ledger = session_.Ledger();
  const std::string& account = session_.account.name;
  const std::optional<ImapMailbox> box = session_.SelectElsewhere(folder);  // closes the rows of a folder gone
  if (!box) return;
  std::map<uint32_t, int64_t> moved;  // UID -> row
  for (const MoveRecord& row : rows) {
    if (row.toUid == 0 || row.toValidity == 0) continue;             // not known where: found by search when needed
    if (row.toValidity != box->uidValidity) gone.push_back(row.id);  // the folder was renumbered
    else moved.emplace(row.toUid, row.id);
  }
  std::map<uint32_t, int64_t> sighted;
  if (folder == session_.folders.junk) {
    for (const Sighting& s : ledger.SightingsIn(account, folder)) {
      if (s.uid != 0 && s.uidValidity == box->uidValidity) sighted.emplace(s.uid, s.id);
    }
  }
  std::vector<uint32_t> asked;
  for (const auto& [uid, id] : moved) asked.push_back(uid);
  for (const auto& [uid, id] : sighted) asked.push_back(uid);
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  std::set<uint32_t> present;
  for (size_t start = 0; start < asked.size() && box->exists > 0; start += kUidsPerCheck) {
    const std::vector<uint32_t> part(
        asked.begin() + static_cast<std::ptrdiff_t>(start),
        asked.begin() + static_cast<std::ptrdiff_t>(std::min(start + kUidsPerCheck, asked.size())));
    client.ListMessages(FormatUidSet(part), [&](const ImapMessageInfo& info) { present.insert(info.uid); });
  }
  std::vector<int64_t> renewed;
  for (const auto& [uid, id] : moved) {
    if (!present.count(uid)) gone.push_back(id);
  }
  for (const auto& [uid, id] : sighted) {
    if (present.count(uid)) renewed.push_back(id);
  }
  ledger.RenewSightings(renewed);
}

}  // namespace korvant
