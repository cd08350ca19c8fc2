// Whether a message new in INBOX is new mail or one the user gave back. A move gives a message
// a new UID, so a message KORVANT moved that the user takes back to INBOX looks like new mail
// there, and so does one that was in Junk by anyone else's doing. Its bytes tell them apart:
// the ledger knows the digest of every move and of every message seen in Junk, and the folder
// that copy went to says whether it has left (then this is it, rescued) or is still there
// (then this is another copy, sent twice).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "imap/in_place_session.h"

namespace korvant {

class SortedMailLearner;

// A message fetched from INBOX, known by its bytes.
struct InboxMessage {
  uint32_t uid = 0;
  uint64_t size = 0;  // RFC822.SIZE
  std::string text;
  std::string digest;
  std::string messageId;
};

class ArrivalClassifier {
 public:
  enum class Arrival { New, Rescued, LeftAlone };

  ArrivalClassifier(InPlaceSession& session, SortedMailLearner& learner);

  // A rescued message is learned as ham (the user's word) before this returns. Looking for the
  // other copies selects other folders; INBOX is selected again afterwards.
  Arrival Classify(const InboxMessage& message);

 private:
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

  std::optional<MoveRecord> FirstThatLeft(const std::vector<MoveRecord>& rows);
  Arrival RescueFromJunk(const InboxMessage& message);
  bool JunkCopyLeft(const Sighting& sighting);
  // Whether the copy is still in its folder (selected); a copy found by search gets its UID.
  // A search passes over the UIDs `taken` by other copies of the same bytes.
  bool StillThere(const ImapMailbox& box, CopyAt& copy, const std::set<uint32_t>& taken = {});

  InPlaceSession& session_;
  SortedMailLearner& learner_;
};

}  // namespace korvant
