// The daemon owns the data folder: `account add --learn-existing` only stores the request, the
// daemon's watch of the account carries it out with the real printed rules and learner, ticks
// "Enable bayesian filtering", and a request given again through the running daemon finds
// nothing new.
#include <gtest/gtest.h>

#include "imap_daemon_fixture.h"
#include "learn/learner.h"
#include "shell.h"

namespace korvant {
namespace {

using testing::RunShell;
using testing::ShellQuoted;

class LearnExistingDaemon : public testing::ImapDaemonFixture {
 protected:
  LearnExistingDaemon() : ImapDaemonFixture("korvant-learn-existing-") {}

  // A message that arrived DAYS days ago, saved by the user's mail program.
  void Append(const std::string& folder, int days, const std::string& subject) {
    const std::string script = std::string(KORVANT_SOURCE_DIR) + "/tests/imap/imap_user.py";
    const testing::ShellOutput run =
        RunShell("python3 " + ShellQuoted(script) + " " + std::to_string(server_->ImapPort()) + " append " +
                 ShellQuoted(folder) + " " + std::to_string(days) + " " + ShellQuoted(subject) + " " +
                 ShellQuoted("Minutes of the " + subject + " meeting, as agreed.") + " 0 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
  }

  bool WaitForLog(const std::string& part, int seconds = 90) {
    return testing::WaitUntil([&] { return Log().find(part) != std::string::npos; }, std::chrono::seconds(seconds));
  }
};

TEST_F(LearnExistingDaemon, TheDaemonLearnsTheSortedMailOnceAndTicksTheBox) {
  SaveDaemonSettings(LocalDaemonSettings());  // the box is off
  for (int i = 0; i < 3; ++i) Append("INBOX", 5 + i, "project " + std::to_string(i));
  const testing::ToolResult added = Run("account add 127.0.0.1 " + std::to_string(server_->ImapPort()) +
                                        " alice wonderland --imap --no-check --learn-existing 30");
  ASSERT_EQ(added.status, 0) << added.out << added.err;

  StartDaemon();
  ASSERT_TRUE(WaitForLog("learned 3 ham from INBOX")) << Log();
  ASSERT_TRUE(WaitForLog("\"Enable bayesian filtering\" was off and is now ticked")) << Log();
  ASSERT_TRUE(WaitForLog("watching INBOX")) << Log();
  const testing::ToolResult box = Run("config get EnableBayesianFilter");
  EXPECT_EQ(box.out, "1\n") << box.err;

  // Asked again through the running daemon: its watch starts anew and finds nothing new.
  const testing::ToolResult again = Run("account edit 1 --learn-existing");
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  ASSERT_TRUE(WaitForLog("nothing new to learn as ham in INBOX")) << Log();

  daemon_.terminate();
  ASSERT_TRUE(daemon_.waitForFinished(30000));
  EXPECT_EQ(Learner(dir_.Folder() + std::string(kLearningDatabaseName)).Totals().hamMessages, 3u);
}

}  // namespace
}  // namespace korvant
