// What KORVANT learns from the way the user sorts an in-place account's mail: a move into or
// out of Junk as it is seen (kept in the ledger while the learning filter is off, and learned
// once it is on), the mail the user had sorted before when asked (`--learn-existing`), and the
// Sent folder's recipients (known correspondents).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imap/in_place_session.h"
#include "imap/sent_folder_reader.h"

namespace korvant {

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

class SortedMailLearner {
 public:
  // Runs on the account's thread: learns the message as spam or ham and says how it went.
  using LearnCallback = std::function<std::string(const std::string& text, bool spam)>;
  // Runs on the account's thread: learns a message the user already sorted unless the printed
  // rules put it at the other end (level 3 in INBOX, level 0 in Junk).
  using LearnSortedCallback = std::function<SortedLesson(const std::string& text, bool spam)>;

  struct Hooks {
    LearnCallback learn{};
    LearnSortedCallback learnSorted{};
    // Runs on the account's thread after a run of many lessons (the learner refits once).
    std::function<void()> lessonsOver{};
    // Runs on the owner's thread: ticks "Enable bayesian filtering"; true when it was off.
    std::function<bool()> turnLearningOn{};
    // While learning is on, the Sent folder's new header blocks go here.
    SentFolderReader::Record noteSent{};
  };

  SortedMailLearner(InPlaceSession& session, Hooks hooks, SentFolderReader& sentReader);

  // The user's word about one message: learned now, or kept to be learned when the learning
  // filter is turned on.
  void LearnFromUser(const std::string& text, const std::string& digest, bool spam, const std::string& folder,
                     uint32_t validity, uint32_t uid, const std::string& why);
  // Once per request, at the start of a session.
  void LearnSortedMail();
  void LearnHeldMoves();
  // What is new in the Sent folder, while learning is on. True when it selected the folder,
  // so INBOX must be selected again.
  bool ReadSent();

 private:
  struct SortedCandidate;
  struct SortedTally;
  std::vector<std::string> HamFolders();
  std::vector<SortedCandidate> SortedCandidates(const std::vector<std::string>& folders, size_t cap);
  void LearnSortedClass(const std::vector<std::string>& folders, bool spam);
  void LearnSortedBatch(const std::vector<SortedCandidate>& batch, bool spam, SortedTally& tally);

  InPlaceSession& session_;
  Hooks hooks_;
  SentFolderReader& sentReader_;
};

}  // namespace korvant
