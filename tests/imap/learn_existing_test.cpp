// Trained from day one, against a real Dovecot: the mail the user already sorted is learned
// once, unread, old enough, within the cap, without what the printed rules contradict; and the
// user's moves seen while the learning filter was off are learned once it is turned on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "in_place_test_support.h"

namespace korvant {
namespace {

using testing::InPlaceFixture;
using testing::LevelledMessage;
using Lessons = std::vector<std::pair<std::string, bool>>;  // subject, as spam

class LearnExisting : public InPlaceFixture {
 protected:
  void TearDown() override {
    InPlaceFixture::TearDown();
    unsetenv("KORVANT_TEST_SORTED_CAP");
  }

  // The stand-in printed rules read the message's X-Test-Level, as the stand-in filter does.
  void StartLearning(int64_t asked, int days = 0) {
    StartThread([this, asked, days](TImapInPlaceFilter& t) {
      t.LearnExistingAsked = asked;
      t.LearnExistingDays = days;
      t.LearnSorted = [this](const std::string& text, bool spam) {
        const int level = std::atoi(FirstHeaderValue(text, "X-Test-Level").c_str());
        if ((spam && level == 0) || (!spam && level == 3))
          return SortedLesson{SortedLesson::Outcome::LeftOut, "left out at level " + std::to_string(level)};
        std::lock_guard lock(lessonsMutex_);
        sorted_.emplace_back(FirstHeaderValue(text, "Subject"), spam);
        return SortedLesson{SortedLesson::Outcome::Learned, spam ? "learned as spam" : "learned as ham"};
      };
      t.TurnLearningOn = [this] {
        ++turnedOn_;
        return true;
      };
    });
  }

  void Append(const std::string& folder, int daysAgo, const std::string& subject, int level) {
    ASSERT_TRUE(User({"append", folder, std::to_string(daysAgo), subject, "The body of " + subject + ".",
                      std::to_string(level)}))
        << folder << " " << subject;
  }

  Lessons Sorted() {
    std::lock_guard lock(lessonsMutex_);
    return sorted_;
  }

  std::mutex lessonsMutex_;
  Lessons sorted_;
  std::atomic<int> turnedOn_{0};
};

TEST_F(LearnExisting, LearnsTheSortedFoldersOnceUnreadOldEnoughAndLeavesOutWhatTheRulesContradict) {
  StartServer();
  User({"create", "Junk"});  // may be there already
  User({"create", "Archive"});
  Append("Junk", 5, "junk spam", 2);
  Append("Junk", 5, "junk clean", 0);     // the provider's false positive
  Append("Junk", 0, "junk too new", 2);   // the user has not had time to sort it
  Append("INBOX", 5, "inbox ham", 0);
  Append("INBOX", 5, "inbox spam", 3);    // an unfiltered INBOX holds spam
  Append("INBOX", 1, "inbox too new", 0);
  Append("Archive", 10, "archived", 1);
  Append("Archive", 400, "archived long ago", 0);  // outside the 30 days asked for
  settings_.learning = false;

  StartLearning(1000, 30);
  ASSERT_TRUE(WaitForLog("watching INBOX")) << AllLogs();
  ASSERT_EQ(turnedOn_, 1) << AllLogs();
  Lessons sorted = Sorted();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Lessons{{"archived", false}, {"inbox ham", false}, {"junk spam", true}})) << AllLogs();
  EXPECT_EQ(LogCount("learned 1 spam from Junk; left out 1 that the printed rules put at level 0"), 1u) << AllLogs();
  EXPECT_EQ(LogCount("learned 2 ham from INBOX, Archive; left out 1 that the printed rules put at level 3"), 1u)
      << AllLogs();
  EXPECT_EQ(LogCount("\"Enable bayesian filtering\" was off and is now ticked"), 1u) << AllLogs();
  for (const std::string folder : {"INBOX", "Junk", "Archive"}) {
    for (const std::string& line : Listing(folder)) EXPECT_EQ(line.find("\\Seen"), std::string::npos) << line;
  }
  StopThread();

  // The same request is done; a new one finds nothing new (the left-out ones are not judged again).
  logs_.clear();
  StartLearning(1000, 30);
  ASSERT_TRUE(WaitForLog("watching INBOX")) << AllLogs();
  EXPECT_EQ(LogCount("learning the mail you already sorted"), 0u) << AllLogs();
  StopThread();
  logs_.clear();
  StartLearning(2000, 30);
  ASSERT_TRUE(WaitForLog("watching INBOX")) << AllLogs();
  EXPECT_EQ(LogCount("nothing new to learn as spam in Junk"), 1u) << AllLogs();
  EXPECT_EQ(LogCount("nothing new to learn as ham in INBOX, Archive"), 1u) << AllLogs();
  EXPECT_EQ(Sorted().size(), 3u);
}

// Answered and flagged mail is the surest ham and comes first, then the newest, up to the cap.
TEST_F(LearnExisting, KeepsToTheCapTakingAnsweredAndFlaggedMailFirstThenTheNewest) {
  setenv("KORVANT_TEST_SORTED_CAP", "3", 1);
  StartServer();
  Append("INBOX", 20, "oldest", 0);
  Append("INBOX", 15, "old and answered", 0);
  Append("INBOX", 10, "older", 0);
  Append("INBOX", 4, "newer", 0);
  Append("INBOX", 3, "newest", 0);
  ASSERT_TRUE(User({"flag", "INBOX", "old and answered", "\\Answered"}));
  ASSERT_TRUE(User({"flag", "INBOX", "oldest", "\\Flagged"}));

  StartLearning(1000);
  ASSERT_TRUE(WaitForLog("watching INBOX")) << AllLogs();
  Lessons sorted = Sorted();
  ASSERT_EQ(sorted.size(), 3u) << AllLogs();
  std::sort(sorted.begin(), sorted.begin() + 2);  // the sure ones in either order
  EXPECT_EQ(sorted, (Lessons{{"old and answered", false}, {"oldest", false}, {"newest", false}})) << AllLogs();
  EXPECT_EQ(LogCount("learning up to 3 ham of 5 messages in INBOX"), 1u) << AllLogs();
}

// With the box off a move is kept (where it is, nothing of its content) and learned when the box
// is ticked; one whose message the user deleted meanwhile is dropped and counted.
TEST_F(LearnExisting, MovesKeptWhileLearningIsOffAreLearnedWhenItIsTurnedOn) {
  StartServer();
  settings_.learning = false;
  StartThread();
  ASSERT_TRUE(WaitForLog("watching INBOX")) << AllLogs();
  server_->Deliver({LevelledMessage("wanted", 2), LevelledMessage("unwanted", 0), LevelledMessage("gone", 0)});
  ASSERT_TRUE(WaitFor([&] { return Subjects("Junk").size() == 1; }, 60)) << AllLogs();
  ASSERT_TRUE(WaitForLog("INBOX UID 3: level 0")) << AllLogs();

  ASSERT_TRUE(User({"move", "Junk", "INBOX", "wanted"}));
  ASSERT_TRUE(WaitForLog("kept to be learned as ham when it is turned on")) << AllLogs();
  ASSERT_TRUE(User({"move", "INBOX", "Junk", "unwanted"}));
  ASSERT_TRUE(User({"move", "INBOX", "Junk", "gone"}));
  ASSERT_TRUE(WaitFor([&] { return LogCount("kept to be learned as spam when it is turned on") == 2; }, 60)) << AllLogs();
  EXPECT_TRUE(learned_.empty());
  ASSERT_TRUE(User({"delete", "Junk", "gone"}));

  settings_.learning = true;
  server_->Deliver({LevelledMessage("wake up", 0)});  // the watch looks again at its next news
  ASSERT_TRUE(WaitForLog("moves kept while the learning filter was off")) << AllLogs();
  EXPECT_EQ(LogCount("learned 2 of the 3 moves kept while the learning filter was off; 1 dropped: their messages "
                     "are no longer on the server"),
            1u)
      << AllLogs();
  Lessons learned = learned_;
  std::sort(learned.begin(), learned.end());
  EXPECT_EQ(learned, (Lessons{{"unwanted", true}, {"wanted", false}}));
  for (const std::string folder : {"INBOX", "Junk"}) {
    for (const std::string& line : Listing(folder)) EXPECT_EQ(line.find("\\Seen"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace korvant
