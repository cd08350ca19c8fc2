// What the user does in Junk, and moves a crash left unfinished. A message that appears in
// Junk and that KORVANT did not put there was put there by the user when KORVANT saw it in
// INBOX before (a move or a copy): it is learned as spam. One that was never seen in INBOX
// was filed by the provider, a mail filter or an upload, and teaches nothing: IMAP does not
// say who filed a message (\Recent marks a user's move and an APPEND alike), so having
// passed through INBOX is the sign. Every such message is remembered, so taking it out of Junk
// again is a rescue that holds (in_place_arrivals.h). A message that leaves Junk teaches
// nothing here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "imap/in_place_session.h"

namespace korvant {

class InboxJudge;
class SortedMailLearner;

class JunkLearner {
 public:
  JunkLearner(InPlaceSession& session, InboxJudge& inbox, SortedMailLearner& learner);

  // What is new in Junk; INBOX is selected again when Junk was opened. A Junk folder found
  // gone has the folders looked for anew.
  void CheckJunk();
  void RecoverUnfinished();

 private:
  void NoteMailAlreadyInJunk(const std::string& junk, const ImapMailbox& status);
  void NoteNewInJunk(const std::string& junk, const ImapMailbox& box, const ImapMessage& message,
                     const std::string& digest);
  void RecoverMove(MoveRecord& row);
  std::optional<uint32_t> FindCopy(const MoveRecord& row);

  InPlaceSession& session_;
  InboxJudge& inbox_;
  SortedMailLearner& learner_;
};

}  // namespace korvant
