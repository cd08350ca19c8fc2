/*
 * Drives StatsRunner on a Qt event loop against a temporary mail folder holding one stored spam
 * message. Its hooks record log lines and stored mails, can fail the store a set number of times,
 * count the slots taken and supply the day. Each test calls CheckStatisticsDue, pumps events until
 * the run ends, then checks the statistics mail, the LastStatsDate written back to the settings,
 * and that the slot was given back.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "app/stats_runner.h"
#include "base/files.h"
#include "temp_folder.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// Creates one QCoreApplication for the whole test process on first use; argc and argv are static
// because Qt needs them to stay valid for the application's lifetime.
void EnsureApp() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "stats_runner_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    fs::create_directories(dir_ / "SPAM");
    WriteFileAtomic((dir_ / "SPAM" / "20040105-101500-0123456789abcdef0123456789abcdef.ZOK").string(),
                    "From: spammer@example.com\r\nSubject: buy now\r\n\r\nbody\r\n.\r\n");
    // With an all-zero LastStatsDate, the first period starts at StatsSince, so the first subject
    // reads 01.01.2004->10.01.2004.
    settings_.UpdateQuietly([](Settings& s) {
      s.StatsSince = "01/01/2004";
      s.LastStatsDate = "00000000";
    });
    // Counts settings changes, to show that the new LastStatsDate is announced.
    settings_.SetChangeHandler([this] { ++changes_; });
  }

  std::unique_ptr<StatsRunner> MakeRunner() {
    StatsRunner::Hooks hooks;
    hooks.log = [this](const std::string& line) { log_.push_back(line); };
    hooks.store = [this](const std::string& text, int level) {
      // Fails the next storeFails_ stores, as a full disk would, without keeping the text.
      if (storeFails_ > 0) {
        --storeFails_;
        return false;
      }
      stored_.push_back(text);
      levels_.push_back(level);
      return true;
    };
    // A short first back-off keeps the retry test quick.
    hooks.firstRetry = std::chrono::milliseconds(200);
    hooks.takeSlot = [this] { ++slots_; };
    hooks.releaseSlot = [this] { --slots_; };
    hooks.today = [this] { return today_; };
    return std::make_unique<StatsRunner>(settings_, dir_.string() + "/", "korvant@localhost", hooks);
  }

  // Pumps events in 20 ms slices for up to 20 s until the run ends, and fails the test if it has
  // not ended by then.
  static void WaitFor(StatsRunner& runner) {
    QElapsedTimer timer;
    timer.start();
    while (runner.StatsRunning() && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_FALSE(runner.StatsRunning());
  }

  testing::TempFolder folder_{"korvant-statsrun-"};
  // Declared after folder_, so the folder exists when this reference is bound.
  const fs::path& dir_ = folder_.Path();
  SettingsModel settings_;
  int slots_ = 0;
  std::string today_ = "20040110";
  StringList log_, stored_;
  std::vector<int> levels_;
  int changes_ = 0;
  int storeFails_ = 0;
};

TEST_F(Runner, DueRunTakesASlotStoresTheMailAndRecordsItsDay) {
  auto runner = MakeRunner();
  runner->CheckStatisticsDue();
  EXPECT_TRUE(runner->StatsRunning());
  EXPECT_EQ(slots_, 1);
  runner->CheckStatisticsDue();  // at most one run at a time
  WaitFor(*runner);

  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_EQ(levels_[0], 0);
  const StringList mail = SplitLines(stored_[0]);
  EXPECT_EQ(mail.at(4), "Subject: [KORVANT] SPAM Statistics (01.01.2004->10.01.2004)");
  EXPECT_NE(stored_[0].find("Sent by: spammer@example.com"), std::string::npos);
  EXPECT_EQ(settings_.Snapshot().LastStatsDate, "20040110");
  EXPECT_GE(changes_, 1);  // the new date reaches the next autosave
  EXPECT_EQ(slots_, 0);
  EXPECT_TRUE(log_.empty());

  runner->CheckStatisticsDue();  // the same day again: not due
  EXPECT_FALSE(runner->StatsRunning());
  today_ = "20040111";
  runner->CheckStatisticsDue();
  WaitFor(*runner);
  ASSERT_EQ(stored_.size(), 2u);
  EXPECT_EQ(SplitLines(stored_[1]).at(4), "Subject: [KORVANT] SPAM Statistics (10.01.2004->11.01.2004)");
  EXPECT_NE(stored_[1].find("No messages were stored"), std::string::npos);
}

// A mail that could not be stored (full disk) leaves the period due, and the next run waits
// for its back-off instead of coming at the next one-second tick.
TEST_F(Runner, UnstoredMailKeepsThePeriodDueAndIsMadeAgainAfterItsWait) {
  storeFails_ = 1;
  auto runner = MakeRunner();
  runner->CheckStatisticsDue();
  WaitFor(*runner);
  EXPECT_TRUE(stored_.empty());
  EXPECT_EQ(settings_.Snapshot().LastStatsDate, "00000000");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].starts_with("The statistics mail could not be stored; it is made again in ")) << log_[0];

  runner->CheckStatisticsDue();
  EXPECT_FALSE(runner->StatsRunning()) << "retried before its wait";
  QElapsedTimer waited;
  waited.start();
  // Keeps polling while pumping events; the run may only start after the 200 ms back-off, and the
  // 150 ms lower bound sits below that.
  while (!runner->StatsRunning() && waited.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    runner->CheckStatisticsDue();
  }
  EXPECT_GE(waited.elapsed(), 150);
  WaitFor(*runner);
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_EQ(settings_.Snapshot().LastStatsDate, "20040110");
}

TEST_F(Runner, UntickedBoxStartsNothing) {
  settings_.UpdateQuietly([](Settings& s) { s.DeliverStatistics = false; });
  auto runner = MakeRunner();
  runner->CheckStatisticsDue();
  EXPECT_FALSE(runner->StatsRunning());
  EXPECT_EQ(slots_, 0);
}

TEST_F(Runner, DestroyingDuringARunServesItsCallbacksAndReturns) {
  auto runner = MakeRunner();
  runner->CheckStatisticsDue();
  // Destroying the runner mid-run still delivers the statistics mail before reset returns.
  runner.reset();
  EXPECT_EQ(stored_.size(), 1u);
}

}  // namespace
}  // namespace korvant
