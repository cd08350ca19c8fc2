// The Sent folder of an account filtered in place, read for known correspondents against a
// real Dovecot: newest first up to the limit, header fields only, nothing marked read, and
// afterwards only what is new.
#include <gtest/gtest.h>

#include <mutex>

#include "base/text.h"
#include "in_place_test_support.h"

namespace korvant::testing {
namespace {

class SentFolder : public InPlaceFixture {
 protected:
  void StartReading(uint32_t firstRead, size_t batch) {
    StartThread([this, firstRead, batch](TImapInPlaceFilter& t) {
      t.SentReader.Limits = {firstRead, batch};
      t.NoteSent = [this](const std::vector<std::string>& blocks) {
        std::lock_guard lock(mutex_);
        batches_.push_back(blocks.size());
        for (const std::string& block : blocks) blocks_.push_back(block);
      };
    });
  }
  std::vector<std::string> Blocks() {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  std::vector<size_t> Batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

  std::mutex mutex_;
  std::vector<std::string> blocks_;
  std::vector<size_t> batches_;
};

TEST_F(SentFolder, TheNewestAreReadAtTheFirstStartUnmarkedAndThenOnlyWhatIsNew) {
  StartServer();
  ASSERT_TRUE(User({"create", "Sent"}));
  ASSERT_TRUE(User({"append-sent", "Sent", "1", "30"}));
  StartReading(/*firstRead=*/20, /*batch=*/7);
  ASSERT_TRUE(WaitForLog("read the newest 20 of 30 messages in Sent for your correspondents")) << AllLogs();

  std::vector<std::string> blocks = Blocks();
  ASSERT_EQ(blocks.size(), 20u);
  EXPECT_EQ(Batches(), (std::vector<size_t>{7, 7, 6}));  // one command per batch: 24-30, 17-23, 11-16
  EXPECT_NE(blocks[0].find("Message-ID: <sent-24@home.test>"), std::string::npos) << blocks[0];
  EXPECT_NE(blocks[6].find("Message-ID: <sent-30@home.test>"), std::string::npos) << blocks[6];
  EXPECT_NE(blocks[19].find("Message-ID: <sent-16@home.test>"), std::string::npos) << blocks[19];
  for (const std::string& block : blocks) {
    EXPECT_NE(block.find("To: Person"), std::string::npos) << block;
    EXPECT_NE(block.find("Date: "), std::string::npos) << block;
    EXPECT_EQ(block.find("Subject"), std::string::npos) << "only the asked fields: " << block;
    EXPECT_EQ(block.find("Private text"), std::string::npos) << "never the body: " << block;
    EXPECT_EQ(block.find("<sent-10@home.test>"), std::string::npos) << "older than the newest 20";
  }
  for (const std::string& line : Listing("Sent")) EXPECT_EQ(line.find("\\Seen"), std::string::npos) << line;

  // A second start reads nothing it read before; mail sent since is read as it comes.
  StopThread();
  StartReading(20, 7);
  ASSERT_TRUE(WaitForLog("watching INBOX", 30)) << AllLogs();
  ASSERT_TRUE(User({"append-sent", "Sent", "31", "32"}));
  server_->Deliver({LevelledMessage("wake up", 0)});  // IDLE on INBOX: the loop goes round
  ASSERT_TRUE(WaitForLog("read 2 new messages in Sent for your correspondents", 60)) << AllLogs();
  blocks = Blocks();
  ASSERT_EQ(blocks.size(), 22u) << AllLogs();
  EXPECT_NE(blocks[20].find("<sent-31@home.test>"), std::string::npos) << blocks[20];
  EXPECT_NE(blocks[21].find("<sent-32@home.test>"), std::string::npos) << blocks[21];
  EXPECT_EQ(LogCount("read the newest"), 1u) << AllLogs();
}

TEST_F(SentFolder, NothingIsReadWhileLearningIsOff) {
  StartServer();
  ASSERT_TRUE(User({"create", "Sent"}));
  ASSERT_TRUE(User({"append-sent", "Sent", "1", "3"}));
  settings_.learning = false;
  StartReading(20, 7);
  ASSERT_TRUE(WaitForLog("watching INBOX")) << AllLogs();
  server_->Deliver({LevelledMessage("wake up", 0)});
  ASSERT_TRUE(WaitFor([&] { return judged_ == 1; })) << AllLogs();
  EXPECT_TRUE(Blocks().empty());
  EXPECT_EQ(LogCount("Sent"), 0u) << AllLogs();
}

}  // namespace
}  // namespace korvant::testing
