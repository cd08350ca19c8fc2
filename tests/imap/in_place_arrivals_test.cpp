// The arrival classifier on its own, against a real Dovecot: what a message new in INBOX is,
// given what the ledger knows of its bytes and whether the copy it knows of is still in Junk.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "fetch_test_support.h"
#include "imap/in_place_arrivals.h"
#include "imap/sorted_mail_learner.h"
#include "in_place_test_support.h"

namespace korvant {
namespace {

using testing::DovecotServer;
using testing::LevelledMessage;
using testing::TempDir;
using Arrival = ArrivalClassifier::Arrival;

// Every ledger row written in Remember and read back in the test is keyed by this account.
constexpr const char* kAccount = "alice@127.0.0.1";
constexpr const char* kJunk = "Junk";
// Used as the Junk UID of a sighting when the subject has no copy in Junk; none of the few
// messages delivered to Junk has it.
constexpr uint32_t kExpungedUid = 999;

// What the ledger knew of the message's bytes before they appeared in INBOX.
enum class Known { Nothing, MovedToJunk, Released, LearnedAsHam, SeenInJunk };

// copyStillInJunk makes SetUp deliver a second copy of the subject into Junk. expected is what
// Classify must return for the INBOX copy.
struct Case {
  const char* subject;
  Known known;
  bool copyStillInJunk;
  Arrival expected;
};

// In these rows a copy still in Junk always makes the INBOX message New. A known move or a Junk
// sighting with no copy left gives Rescued, and a release or a ham lesson gives LeftAlone.
const Case kCases[] = {
    {"fresh-mail", Known::Nothing, false, Arrival::New},
    {"taken-back-from-own-move", Known::MovedToJunk, false, Arrival::Rescued},
    {"sent-twice-after-own-move", Known::MovedToJunk, true, Arrival::New},
    {"released-before", Known::Released, false, Arrival::LeftAlone},
    {"learned-as-ham-before", Known::LearnedAsHam, false, Arrival::LeftAlone},
    {"taken-back-from-provider-filing", Known::SeenInJunk, false, Arrival::Rescued},
    {"sent-twice-after-provider-filing", Known::SeenInJunk, true, Arrival::New},
};

class ArrivalClassifierDovecot : public ::testing::Test {
 protected:
  // The test is skipped without Dovecot and root. Each case's subject is delivered once to INBOX
  // at level 3, plus once to Junk when copyStillInJunk is set, before the client connects with
  // 10-second timeouts.
  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "needs dovecot and root";
    DovecotServer::Options options;
    options.apop = false;
    options.imap = true;
    server_ = std::make_unique<DovecotServer>(options);
    ASSERT_TRUE(server_->Running());
    for (const Case& row : kCases) {
      server_->Deliver({LevelledMessage(row.subject, 3)});
      if (row.copyStillInJunk) server_->DeliverTo(kJunk, {LevelledMessage(row.subject, 3)});
    }
    client_.SetAccount("alice", "wonderland", "127.0.0.1", server_->ImapPort());
    client_.SetReadTimeout(10000);
    client_.Connect(10000);
  }

  // INBOX's messages by subject, and the UIDs of Junk's.
  std::map<std::string, InboxMessage> Inbox() {
    std::map<std::string, InboxMessage> bySubject;
    client_.Select(InPlaceSession::kInbox);
    // Messages are keyed by their Subject header, so the subjects in kCases must differ; a
    // repeated subject would overwrite the earlier entry.
    client_.FetchMessages("1:*", [&](ImapMessage&& message) {
      // The digest is Md5Hex of the fetched text, the same value Remember writes, so the ledger
      // can match the message by its bytes.
      InboxMessage arrived{message.info.uid, message.info.size, message.text, Md5Hex(message.text),
                           FirstHeaderValue(message.text, "Message-ID")};
      bySubject[FirstHeaderValue(message.text, "Subject")] = std::move(arrived);
    });
    return bySubject;
  }
  std::map<std::string, uint32_t> JunkUids() {
    std::map<std::string, uint32_t> bySubject;
    client_.Select(kJunk, /*readOnly=*/true);
    client_.FetchMessages(
        "1:*", [&](ImapMessage&& message) { bySubject[FirstHeaderValue(message.text, "Subject")] = message.info.uid; });
    return bySubject;
  }

  // Writes what KORVANT knew of the message.
  void Remember(ImapLedger& ledger, const Case& row, const InboxMessage& message, uint32_t junkValidity,
                uint32_t junkUid) {
    // A move record is written for both MovedToJunk and Released; only the state set afterwards
    // differs. SetState uses the id that moves.front() holds after BeginMoves.
    if (row.known == Known::MovedToJunk || row.known == Known::Released) {
      MoveRecord move;
      move.account = kAccount;
      move.digest = message.digest;
      move.messageId = message.messageId;
      move.size = message.size;
      move.fromFolder = InPlaceSession::kInbox;
      move.toFolder = kJunk;  // where it went is found again by Message-ID and digest
      std::vector<MoveRecord> moves{move};
      ledger.BeginMoves(moves);
      ledger.SetState(moves.front().id, row.known == Known::Released ? MoveState::Released : MoveState::Moved);
    } else if (row.known == Known::LearnedAsHam) {
      ledger.RecordLearned(kAccount, message.digest, 0, InPlaceSession::kInbox, 1);
    } else if (row.known == Known::SeenInJunk) {
      ledger.RecordSightings(kAccount, {{0, kJunk, message.digest, message.messageId, message.size, junkValidity,
                                         junkUid != 0 ? junkUid : kExpungedUid}});
    }
  }

  TempDir dir_{"kvarrivals"};
  std::unique_ptr<DovecotServer> server_;
  ImapClient client_;
};

TEST_F(ArrivalClassifierDovecot, TheLedgerAndTheCopyInJunkTellNewMailFromAMessageTheUserTookBack) {
  std::atomic<bool> stop{false};
  std::vector<std::pair<std::string, bool>> learned;  // subject, as spam
  InPlaceSession session(
      {.name = kAccount}, stop, [](const std::string&) {}, [](const std::function<void()>& call) { call(); }, nullptr);
  const InPlaceSession::Attached attached(session, client_, dir_.Folder() + "IMAP.DB");
  session.folders.junk = kJunk;
  session.settings.learning = true;
  SentFolderReader sentReader;
  // The learn callback records the subject and the spam flag instead of training anything, so the
  // test can see exactly what Classify taught.
  SortedMailLearner learner(session,
                            {.learn =
                                 [&](const std::string& text, bool spam) {
                                   learned.emplace_back(FirstHeaderValue(text, "Subject"), spam);
                                   return std::string("learned");
                                 }},
                            sentReader);
  ArrivalClassifier arrivals(session, learner);

  // Junk's UIDVALIDITY is read before the listings so that every sighting carries it.
  const uint32_t junkValidity = client_.Status(kJunk).uidValidity;
  const std::map<std::string, uint32_t> junkUids = JunkUids();
  const std::map<std::string, InboxMessage> inbox = Inbox();
  for (const Case& row : kCases) {
    const uint32_t junkUid = junkUids.count(row.subject) ? junkUids.at(row.subject) : 0;
    Remember(session.Ledger(), row, inbox.at(row.subject), junkValidity, junkUid);
  }
  // INBOX is selected last because JunkUids and Inbox changed the selected folder. Its SELECT
  // result is stored in the session before classifying.
  session.inbox = client_.Select(InPlaceSession::kInbox);

  for (const Case& row : kCases) {
    SCOPED_TRACE(row.subject);
    // Clearing per row means each row's expectation sees only the learning its own Classify call
    // caused.
    learned.clear();
    const InboxMessage& message = inbox.at(row.subject);
    EXPECT_EQ(arrivals.Classify(message), row.expected);
    const bool rescued = row.expected == Arrival::Rescued;
    // A rescue is the user's word, learned once as ham; nothing else teaches anything.
    EXPECT_EQ(learned, (rescued ? decltype(learned){{row.subject, false}} : decltype(learned){}));
    // A rescued move must change the ledger state to Rescued, and an unrescued one must stay
    // Moved.
    if (row.known == Known::MovedToJunk) {
      EXPECT_EQ(session.Ledger().FindByDigest(kAccount, message.digest)->state,
                rescued ? MoveState::Rescued : MoveState::Moved);
    }
    if (row.known == Known::SeenInJunk) {
      // The sighting found by account, folder and digest must be flagged rescued exactly when
      // Classify returned Rescued.
      EXPECT_EQ(session.Ledger().FindSighting(kAccount, kJunk, message.digest, {}, 0)->rescued, rescued);
    }
  }
}

}  // namespace
}  // namespace korvant
