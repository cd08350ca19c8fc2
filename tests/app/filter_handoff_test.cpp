// The hand-off of messages to filter workers: slot limit, safety copies, recovery.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <algorithm>
#include <set>

#include "app/filter_handoff.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/platform.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

// Builds one QCoreApplication for the whole test program on the first call. Every later call
// returns the same object. argc and argv are static because the application keeps referring to
// them for as long as it lives.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "handoff_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Filters that block in their one analysis step until the test lets them go.
class Gate {
 public:
  // Counts the arrival before blocking, so Waiting() tells how many filters have reached their
  // Block step. A key released before Wait is called lets Wait return at once, because released
  // keys are never removed from the set.
  void Wait(const std::string& key) {
    std::unique_lock lock(m_);
    ++waiting_;
    cv_.wait(lock, [&] { return released_.count(key) > 0; });
  }
  // Uses notify_all because several filters may be blocked on different keys, and each one must
  // recheck its own key.
  void Release(const std::string& key) {
    std::lock_guard lock(m_);
    released_.insert(key);
    cv_.notify_all();
  }
  // Never decreases, so it counts filters that ever arrived, not filters still blocked.
  int Waiting() {
    std::lock_guard lock(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::set<std::string> released_;
  int waiting_ = 0;
};

class Handoff : public ::testing::Test {
 protected:
  // The folder name combines the pid and the test name, so tests and parallel runs never share a
  // folder. remove_all clears anything a killed run left behind. TEMP must exist before a handoff
  // starts; the NoSafetyCopy test removes it to make copies fail.
  void SetUp() override {
    App();
    dir_ = fs::temp_directory_path() /
           ("korvant-handoff-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "TEMP");
    ProgramFolder::Set(dir_);
    // Records each log line together with the milliseconds since clock_ started. The retry test
    // reads these times to measure the waits between retries.
    hooks_.log = [this](const std::string& line) {
      log_.push_back(line);
      logTimes_.push_back(clock_.elapsed());
    };
    clock_.start();
    // failStore_ makes every store fail. failStores_ fails only the next N stores, then lets them
    // succeed.
    hooks_.store = [this](const std::string& text, int level) {
      if (failStore_) return false;
      if (failStores_ > 0) {
        --failStores_;
        return false;
      }
      // Keeps the line before a trailing "." terminator, or else the whole text. Message(3) gives
      // "body 3", so tests can compare stored bodies by number.
      stored_.push_back(SplitLines(text).back() == "." ? SplitLines(text).at(SplitLines(text).size() - 2) : text);
      levels_.push_back(level);
      return true;
    };
    // Returns settings_ at each call, so a change to settings_ made before FilterMessage is seen
    // by the handoff.
    hooks_.settings = [this] { return settings_; };
  }
  void TearDown() override {
    QCoreApplication::processEvents();
    fs::remove_all(dir_);
  }

  // Waits with the event loop running, so the workers' main-thread calls get through.
  template <typename Pred>
  bool Eventually(Pred pred) {
    // Polls for up to 20 s, running the event loop in 20 ms slices. It returns the final pred()
    // result, so a timeout reaches the ASSERT as false.
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
  }

  // Counts only *.TMP safety copies. The .DLV route files beside them are not counted.
  size_t TempFiles() { return ScanTree((dir_ / "TEMP").string(), "*.TMP").size(); }

  fs::path dir_;
  FilterHooks hooks_;
  Settings settings_;
  WorkerSlots slots_;
  std::vector<std::string> log_, stored_;
  std::vector<int> levels_;
  bool failStore_ = false;
  int failStores_ = 0;  // the next stores that fail
  QElapsedTimer clock_;
  std::vector<qint64> logTimes_;  // ms since SetUp of each log line
};

// The first line "Subject: n" is the Gate key, "body n" is what the store hook records, and the
// text ends with the "." terminator line.
std::string Message(int n) { return "Subject: " + std::to_string(n) + "\r\n\r\nbody " + std::to_string(n) + "\r\n.\r\n"; }

TEST_F(Handoff, EighthMessageWaitsForAFreeSlotThenRuns) {
  Gate gate;
  std::vector<std::string> order;
  hooks_.prepareFilter = [&gate](TSpamFilter& f) {
    const std::string key = SplitLines(f.MessageText).at(0);
    // Replaces the real pipeline. Each filter blocks on its own subject line, then hands its
    // message on through CallMessage.
    f.Pipeline = {{"Block", [&gate, key](TSpamFilter&) { gate.Wait(key); }},
                  {"Hand", [](TSpamFilter& g) { g.CallMessage(); }}};
  };
  FilterHandoff handoff(slots_, hooks_);
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(handoff.FilterMessage(Message(i)));
  EXPECT_EQ(slots_.Count(), 7);
  // All seven slots are now taken by blocked filters, so the eighth message has no free slot.
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 7; }));

  // The eighth call must wait inside FilterMessage until the timer lets filter 3 finish.
  QTimer::singleShot(300, [&] {
    order.push_back("release 3");
    gate.Release("Subject: 3");
  });
  // The test thread is inside this call while the timer fires. The call therefore returns only if
  // FilterMessage runs the event loop while it waits for a slot; if it did not, the test would
  // hang here.
  ASSERT_TRUE(handoff.FilterMessage(Message(8)));
  order.push_back("eighth started");
  EXPECT_EQ(order, (std::vector<std::string>{"release 3", "eighth started"}));
  EXPECT_EQ(stored_, (std::vector<std::string>{"body 3"}));
  // The count is back to seven: filter 3 has left its slot and the eighth message has taken it.
  EXPECT_EQ(slots_.Count(), 7);

  // Releasing "Subject: 3" again has no effect, because the set already holds it.
  for (int i = 1; i <= 8; ++i) gate.Release("Subject: " + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return slots_.Count() == 0; }));
  EXPECT_EQ(stored_.size(), 8u);
}

TEST_F(Handoff, RealPipelineStoresACleanMessage) {
  // The real pipeline runs offline. Level 0 and an empty TEMP show that the message was judged
  // clean and its safety copy removed.
  hooks_.prepareFilter = [](TSpamFilter& f) { f.Network.Offline = true; };  // tests stay off the network
  FilterHandoff handoff(slots_, hooks_);
  ASSERT_TRUE(handoff.FilterMessage("From: a@b.example\r\nSubject: hello\r\n\r\nHi there.\r\n.\r\n"));
  ASSERT_TRUE(Eventually([&] { return slots_.Count() == 0 && !stored_.empty(); }));
  EXPECT_EQ(levels_, (std::vector<int>{0}));
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(Handoff, DisabledFilteringStoresAtOnceAsCleanWithoutAWorker) {
  settings_.EnableFiltering = false;
  FilterHandoff handoff(slots_, hooks_);
  // No Eventually is needed here: with filtering disabled the store has already happened when
  // FilterMessage returns.
  ASSERT_TRUE(handoff.FilterMessage(Message(1)));
  EXPECT_EQ(slots_.Count(), 0);
  EXPECT_EQ(stored_.size(), 1u);
  EXPECT_EQ(levels_, (std::vector<int>{0}));
}

TEST_F(Handoff, BlankTextIsIgnored) {
  FilterHandoff handoff(slots_, hooks_);
  // Whitespace-only text still counts as handled (true), but it gets no slot and no store.
  EXPECT_TRUE(handoff.FilterMessage(" \r\n\t "));
  EXPECT_EQ(slots_.Count(), 0);
  EXPECT_TRUE(stored_.empty());
}

TEST_F(Handoff, FailedStoreKeepsTheSafetyCopyAndTheNextStartStoresIt) {
  failStore_ = true;
  {
    // The scope destroys this handoff before the next one is built, so the copy left in TEMP can
    // be picked up only by recovery.
    FilterHandoff handoff(slots_, hooks_);
    ASSERT_TRUE(handoff.FilterMessage(Message(1)));
    ASSERT_TRUE(Eventually([&] { return slots_.Count() == 0; }));
  }
  ASSERT_EQ(TempFiles(), 1u);
  EXPECT_TRUE(stored_.empty());

  failStore_ = false;
  FilterHandoff next(slots_, hooks_);
  next.RecoverSafetyCopies((dir_ / "TEMP").string());
  ASSERT_TRUE(Eventually([&] { return slots_.Count() == 0 && stored_.size() == 1; }));
  EXPECT_EQ(stored_[0], "body 1");
  EXPECT_EQ(TempFiles(), 0u);
}

// The fetcher removed the message from the server once its copy was safe; a store that
// failed (full disk) left it in TEMP/ until the next start.
TEST_F(Handoff, AMessageWhoseStoreFailedIsStoredWhenAStoreSucceedsAgain) {
  hooks_.prepareFilter = [](TSpamFilter& f) { f.Network.Offline = true; };
  FilterHandoff handoff(slots_, hooks_);
  failStore_ = true;
  // The store fails, so the message stays in TEMP as a safety copy. Later, message 2's successful
  // store triggers exactly one new filtering of it, as the log check below shows.
  ASSERT_TRUE(handoff.FilterMessage(Message(1)));
  ASSERT_TRUE(Eventually([&] { return slots_.Count() == 0; }));
  ASSERT_EQ(TempFiles(), 1u);

  failStore_ = false;
  ASSERT_TRUE(handoff.FilterMessage(Message(2)));
  ASSERT_TRUE(Eventually([&] { return slots_.Count() == 0 && stored_.size() == 2; }));
  EXPECT_EQ(std::multiset<std::string>(stored_.begin(), stored_.end()),
            (std::multiset<std::string>{"body 1", "body 2"}));
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                          [](const std::string& line) {
                            return line.starts_with("Filtering again a message that could not be stored before: ");
                          }),
            1);
}

// Nothing else need happen: the message comes back after its wait, which doubles while
// storing keeps failing.
TEST_F(Handoff, AMessageWhoseStoreFailedIsRetriedWithAGrowingWait) {
  hooks_.prepareFilter = [](TSpamFilter& f) { f.Network.Offline = true; };
  // With three failing stores the retries come about 300, 600 and 1200 ms apart, and the fourth
  // store succeeds. The bounds of 500 and 1000 leave room for timing slack while still proving
  // that each wait doubles.
  hooks_.firstRetry = std::chrono::milliseconds(300);
  FilterHandoff handoff(slots_, hooks_);
  failStores_ = 3;
  ASSERT_TRUE(handoff.FilterMessage(Message(1)));
  ASSERT_TRUE(Eventually([&] { return stored_.size() == 1; }));
  EXPECT_EQ(stored_[0], "body 1");
  ASSERT_TRUE(Eventually([&] { return slots_.Count() == 0; }));
  EXPECT_EQ(TempFiles(), 0u);
  std::vector<qint64> retries;
  for (size_t i = 0; i < log_.size(); ++i)
    if (log_[i].starts_with("Filtering again a message that could not be stored before: ")) retries.push_back(logTimes_[i]);
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_GE(retries[1] - retries[0], 500) << "the second wait doubles the first";
  EXPECT_GE(retries[2] - retries[1], 1000);
}

TEST_F(Handoff, ARetryLeavesTheCopiesOfRunningFiltersAloneAndTakesTheRest) {
  Gate gate;
  hooks_.prepareFilter = [&gate](TSpamFilter& f) {
    const std::string key = SplitLines(f.MessageText).at(0);
    f.Pipeline = {{"Block", [&gate, key](TSpamFilter&) { gate.Wait(key); }},
                  {"Hand", [](TSpamFilter& g) { g.CallMessage(); }}};
  };
  FilterHandoff handoff(slots_, hooks_);
  ASSERT_TRUE(handoff.FilterMessage(Message(1)));
  // This copy is written by hand under a fixed name, and its key is released in advance. When
  // RetryLeftovers takes it, its filter passes Block at once, while message 1 stays blocked
  // holding its own copy.
  WriteFileAtomic((dir_ / "TEMP" / "0123456789ABCDEF0123456789ABCDEF.TMP").string(), Message(9));
  gate.Release("Subject: 9");
  handoff.RetryLeftovers();
  ASSERT_TRUE(Eventually([&] { return stored_.size() == 1 && slots_.Count() == 1; }));
  EXPECT_EQ(stored_[0], "body 9");
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                          [](const std::string& line) { return line.starts_with("Filtering again a message"); }),
            1)
      << "the running filter's copy was not taken again";
  gate.Release("Subject: 1");
  ASSERT_TRUE(Eventually([&] { return slots_.Count() == 0; }));
  EXPECT_EQ(stored_.size(), 2u);
  EXPECT_EQ(TempFiles(), 0u);
}

// Identical messages shared one safety copy, which the first filter to finish removed.
TEST_F(Handoff, IdenticalMessagesInFlightKeepOneSafetyCopyEach) {
  Gate gate;
  hooks_.prepareFilter = [&gate](TSpamFilter& f) {
    f.Pipeline = {{"Block", [&gate](TSpamFilter&) { gate.Wait("go"); }},
                  {"Hand", [](TSpamFilter& g) { g.CallMessage(); }}};
  };
  FilterHandoff handoff(slots_, hooks_);
  // The three texts are identical, yet three copies appear. Each filter removes only its own copy,
  // so TEMP is empty only after all three finish.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handoff.FilterMessage(Message(1)));
  EXPECT_EQ(TempFiles(), 3u);
  gate.Release("go");
  ASSERT_TRUE(Eventually([&] { return slots_.Count() == 0; }));
  EXPECT_EQ(stored_.size(), 3u);
  EXPECT_EQ(TempFiles(), 0u);
}

// The route is on disk before the copy, so a kill can leave a route without its copy (the
// sender still has the message) but never a copy that has lost its way to the target.
TEST_F(Handoff, ACopysRouteIsWrittenFirstAndARouteWithoutItsCopyLeadsNowhere) {
  std::vector<std::string> delivered;
  hooks_.deliver = [&delivered](const std::string& text, int, const std::string& target) {
    // Records the target together with the body line, so a delivery can be told apart from a
    // store.
    delivered.push_back(target + " " + SplitLines(text).at(SplitLines(text).size() - 2));
    return true;
  };
  hooks_.prepareFilter = [](TSpamFilter& f) { f.Network.Offline = true; };
  const fs::path temp = dir_ / "TEMP";
  // Computes the name the digest would give Message(3)'s copy. A stray route placed at that name
  // checks that new copies avoid it.
  const std::string name = Md5Hex(Message(3), true) + ".TMP";
  WriteFileAtomic((temp / "0123456789ABCDEF0123456789ABCDEF.TMP").string(), Message(1));
  WriteFileAtomic((temp / "0123456789ABCDEF0123456789ABCDEF.TMP.DLV").string(), "bob@127.0.0.1:143\n");
  WriteFileAtomic((temp / "FEDCBA9876543210FEDCBA9876543210.TMP.DLV").string(), "bob@127.0.0.1:143\n");
  WriteFileAtomic((temp / (name + ".DLV")).string(), "bob@127.0.0.1:143\n");  // where message 3's copy would go
  {
    FilterHandoff handoff(slots_, hooks_);
    handoff.RecoverSafetyCopies(temp.string());
    // Of the three routes, only the one that has a copy leads to a delivery. The other two are
    // removed as orphans.
    ASSERT_TRUE(Eventually([&] { return slots_.Count() == 0 && delivered.size() == 1; }));
  }
  EXPECT_EQ(delivered, std::vector<std::string>{"bob@127.0.0.1:143 body 1"});
  EXPECT_TRUE(stored_.empty()) << "nothing of the routed copy is kept here";
  EXPECT_TRUE(ScanTree(temp.string(), "*").empty()) << "the orphan routes are gone";

  // A copy on its way: its route stands beside it while it waits.
  Gate gate;
  hooks_.prepareFilter = [&gate](TSpamFilter& f) {
    f.Pipeline = {{"Block", [&gate](TSpamFilter&) { gate.Wait("go"); }},
                  {"Hand", [](TSpamFilter& g) { g.CallMessage(); }}};
  };
  // Recovery removed the earlier stray route, so one is written again to stand at the digest name.
  WriteFileAtomic((temp / (name + ".DLV")).string(), "left@127.0.0.1:143\n");  // left by a killed run
  FilterHandoff handoff(slots_, hooks_);
  // The first message carries a target and so gets a route. The second is filtered without a
  // target.
  ASSERT_TRUE(handoff.FilterMessage(Message(3), {}, "test", "bob@127.0.0.1:143"));
  ASSERT_TRUE(handoff.FilterMessage(Message(3)));
  const std::vector<std::string> copies = ScanTree(temp.string(), "*.TMP");
  ASSERT_EQ(copies.size(), 2u);
  int routed = 0;
  for (const std::string& copy : copies) {
    EXPECT_NE(fs::path(copy).filename().string(), name) << "a name with a stray route is not taken";
    if (const auto route = ReadFileBytes(copy + ".DLV")) {
      EXPECT_EQ(*route, "bob@127.0.0.1:143\n");
      ++routed;
    }
  }
  EXPECT_EQ(routed, 1);
  gate.Release("go");
  ASSERT_TRUE(Eventually([&] { return slots_.Count() == 0; }));
  // Two deliveries in all: one from recovery above and the routed message 3. The unrouted copy is
  // stored instead.
  EXPECT_EQ(delivered.size(), 2u);
  EXPECT_EQ(stored_.size(), 1u);
}

TEST_F(Handoff, NoSafetyCopyMeansTheSenderKeepsTheMessage) {
  // Without TEMP no safety copy can be written. FilterMessage then returns false, starts no
  // worker, and logs the exception.
  fs::remove_all(dir_ / "TEMP");
  FilterHandoff handoff(slots_, hooks_);
  EXPECT_FALSE(handoff.FilterMessage(Message(1)));
  EXPECT_EQ(slots_.Count(), 0);
  ASSERT_FALSE(log_.empty());
  EXPECT_TRUE(log_.back().starts_with("Exception while starting thread => ")) << log_.back();
}

TEST(SwitchesOf, OnlyEnabledAndTickedBoxesCount) {
  Settings s;
  // Each pair below yields true only when both of its values are true, as the three cases show. A
  // switch that is never set stays false.
  s.EnableExternalBlacklist = {true, false};
  s.EnableVirusDetection = {true, true};
  s.EnableBayesianFilter = {true, false};
  const auto sw = SwitchesOf(s);
  EXPECT_FALSE(sw.EnableExternalBlacklist);
  EXPECT_TRUE(sw.EnableVirusDetection);
  EXPECT_FALSE(sw.EnableBayesianFilter);
  EXPECT_FALSE(sw.EnableExternalGoogle);
}

}  // namespace
}  // namespace korvant
