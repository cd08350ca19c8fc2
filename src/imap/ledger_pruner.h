// Keeps the ledger of an in-place account true to the server: moves whose messages are no
// longer where KORVANT put them are closed (they leave the spam list), sightings of messages
// still in Junk are renewed, and what is old is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imap/in_place_session.h"

namespace korvant {

class InboxJudge;

class LedgerPruner {
 public:
  LedgerPruner(InPlaceSession& session, InboxJudge& inbox);

  // At most once a day; INBOX is selected again afterwards.
  void PruneLedger();

 private:
  void CheckMovedStillThere(const std::string& folder, const std::vector<MoveRecord>& rows, std::vector<int64_t>& gone);

  InPlaceSession& session_;
  InboxJudge& inbox_;
  std::optional<std::chrono::steady_clock::time_point> lastPruned_;
};

}  // namespace korvant
