// Mail-check scheduling with a hand-driven pass counter and tick source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/scheduler.h"
#include "fetch/mail_fetcher_pop3.h"
#include "fetch_test_support.h"

namespace korvant {
namespace {

// Builds an account from host, port text, user, password and poll interval in passes; keeping the
// port as text lets rows pass non-numeric values.
Account MakeAccount(std::string host, int interval, std::string port = "110", std::string user = "u",
                    std::string password = "p") {
  return Account{std::move(host), std::move(port), std::move(user), std::move(password), interval};
}

struct Recorder {
  std::vector<std::string> fetches;  // "pass:host:port"
  std::vector<std::string> log;
  std::vector<int32_t> scans;
  int statisticsChecks = 0;
};

// Each hook is replaced, so passes run without network or threads: the fetch hook only records,
// and the tick source returns tick_.
class Scheduling : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& hooks = scheduler_.GetHooks();
    hooks.accounts = [this] { return accounts_; };
    hooks.log = [this](const std::string& text) { seen_.log.push_back(text); };
    hooks.startFetcher = [this](const std::string& user, const std::string& password, const std::string& host,
                                int port, const ConnectionSecurity&) {
      // Inside the fetch hook a pass must be marked as starting a fetch, with the fetch timer
      // stopped; a pass that restarted the timer before its fetches would fail here.
      EXPECT_TRUE(scheduler_.StartingFetch());
      EXPECT_FALSE(scheduler_.FetchTimer().isActive()) << "the fetch timer stays stopped during a pass";
      seen_.fetches.push_back(std::to_string(scheduler_.PassCounter()) + ":" + host + ":" + std::to_string(port));
      // A host named explodes stands for a fetch thread that cannot start.
      if (host == "explodes") throw std::runtime_error("thread start failed");
    };
    hooks.dropFolderScan = [this](int32_t pass) { seen_.scans.push_back(pass); };
    hooks.statisticsCheck = [this] { ++seen_.statisticsChecks; };
    hooks.tickCount = [this] { return tick_; };
  }

  // Each timer event is one pass attempt; whether the counter advances depends on passAllowed, as
  // the pass-blocking test shows.
  void Passes(int count) {
    for (int i = 0; i < count; ++i) scheduler_.FetchTimerEvent();
  }

  FetchScheduler scheduler_;
  std::vector<Account> accounts_;
  Recorder seen_;
  uint32_t tick_ = 1000;
};

// With intervals 30 and 60 over 120 passes, a30 falls due at 30, 60, 90 and 120 and b60 at 60 and
// 120, each entry carrying the pass number current at its start; the statistics check runs once
// per event.
TEST_F(Scheduling, AccountsArePolledWhenThePassCounterIsAMultipleOfTheirInterval) {
  accounts_ = {MakeAccount("a30", 30), MakeAccount("b60", 60, "995")};
  Passes(120);
  const std::vector<std::string> expected = {"30:a30:110", "60:a30:110", "60:b60:995", "90:a30:110",
                                             "120:a30:110", "120:b60:995"};
  EXPECT_EQ(seen_.fetches, expected);
  EXPECT_EQ(scheduler_.PassCounter(), 120);
  EXPECT_TRUE(seen_.log.empty());
  EXPECT_EQ(seen_.statisticsChecks, 120);
}

TEST_F(Scheduling, BadAccountsAreLoggedWithTheirIdAndIncompleteOnesSkippedSilently) {
  struct Row {
    const char* name;
    Account account;
    std::vector<std::string> log;  // after 30 passes
  };
  // With interval 0 the account is reported at each of the 30 passes; the other logged rows log
  // once, at pass 30 when the account falls due. The bad account is second in the list, which the
  // expected text shows as ID2.
  const Row rows[] = {
      {"interval 0", MakeAccount("h", 0), std::vector<std::string>(30, "Invalid account? (ID2)")},
      {"port not a number", MakeAccount("h", 30, "pop3"), {"Invalid account? (ID2)"}},
      {"empty port", MakeAccount("h", 30, ""), {"Invalid account? (ID2)"}},
      {"thread start failed", MakeAccount("explodes", 30), {"Invalid account? (ID2)"}},
      {"empty host", MakeAccount("", 30), {}},
      {"empty user", MakeAccount("h", 30, "110", ""), {}},
      {"empty password", MakeAccount("h", 30, "110", "u", ""), {}},
      {"port 0", MakeAccount("h", 30, "0"), {}},
      {"negative port", MakeAccount("h", 30, "-5"), {}},
  };
  for (const Row& row : rows) {
    // A fresh scheduler per row, so the log holds only that row's lines.
    FetchScheduler fresh;
    std::vector<std::string> log;
    std::vector<std::string> started;
    const std::vector<Account> accounts = {MakeAccount("good", 30), row.account};
    fresh.GetHooks().accounts = [&] { return accounts; };
    fresh.GetHooks().log = [&](const std::string& text) { log.push_back(text); };
    fresh.GetHooks().startFetcher = [&](const std::string&, const std::string&, const std::string& host, int,
                                        const ConnectionSecurity&) {
      started.push_back(host);
      if (host == "explodes") throw std::runtime_error("thread start failed");
    };
    for (int i = 0; i < 30; ++i) fresh.FetchTimerEvent();
    EXPECT_EQ(log, row.log) << row.name;
    // In every row the started hosts must begin with the good account, whatever the second account
    // does.
    EXPECT_EQ(started.front(), "good") << row.name << ": the next account still follows";
  }
}

TEST_F(Scheduling, EachAccountsProtectionAndTheExtraAuthoritiesReachItsFetcher) {
  Account plain = MakeAccount("plain", 1);
  Account startTls = MakeAccount("starttls", 1);
  startTls.security = AccountSecurity::StartTls;
  Account tls = MakeAccount("tls", 1, "995");
  tls.security = AccountSecurity::Tls;
  tls.allowInvalidCertificate = true;
  accounts_ = {plain, startTls, tls};
  std::map<std::string, ConnectionSecurity> seen;
  // Both paths of the semicolon-separated setting must arrive, without their surrounding blanks,
  // in every account's ConnectionSecurity.
  scheduler_.GetHooks().extraCaFiles = [] { return std::string("/ca/a.pem; /ca/b.pem"); };
  scheduler_.GetHooks().startFetcher = [&](const std::string&, const std::string&, const std::string& host, int,
                                           const ConnectionSecurity& security) { seen[host] = security; };
  Passes(1);
  const std::vector<std::string> files = {"/ca/a.pem", "/ca/b.pem"};
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["plain"].mode, AccountSecurity::Plain);
  EXPECT_EQ(seen["starttls"].mode, AccountSecurity::StartTls);
  EXPECT_FALSE(seen["starttls"].allowInvalidCertificate);
  EXPECT_EQ(seen["tls"].mode, AccountSecurity::Tls);
  EXPECT_TRUE(seen["tls"].allowInvalidCertificate);
  for (const auto& [host, security] : seen) EXPECT_EQ(security.extraCaFiles, files) << host;
}

// While passAllowed returns false, 300 events neither advance the counter nor fetch, yet the
// statistics check runs each time; the first allowed event becomes pass 1.
TEST_F(Scheduling, NoPassRunsWhilePassesAreNotAllowedButTheStatisticsCheckDoes) {
  accounts_ = {MakeAccount("a", 1)};
  bool allowed = false;
  scheduler_.GetHooks().passAllowed = [&] { return allowed; };
  Passes(300);
  EXPECT_EQ(scheduler_.PassCounter(), 0);
  EXPECT_TRUE(seen_.fetches.empty());
  EXPECT_EQ(seen_.statisticsChecks, 300);
  allowed = true;
  Passes(1);
  EXPECT_EQ(scheduler_.PassCounter(), 1);
  EXPECT_EQ(seen_.fetches, std::vector<std::string>{"1:a:110"});
}

// After a pass the fetch timer runs again, the pass's tick is stored, and StartingFetch is false.
TEST_F(Scheduling, APassRestartsTheFetchTimerAndNotesItsTick) {
  accounts_ = {MakeAccount("a", 1)};
  tick_ = 123456;
  Passes(1);
  EXPECT_TRUE(scheduler_.FetchTimer().isActive());
  EXPECT_EQ(scheduler_.LastFetchTick(), 123456u);
  EXPECT_FALSE(scheduler_.StartingFetch());
}

// The scan hook must see one fetch per pass already made, since interval 1 makes the account due
// each pass; its exception is not logged and the timer is still restarted.
TEST_F(Scheduling, TheDropFolderScanFollowsTheAccountsAndItsFailureEndsThePassQuietly) {
  accounts_ = {MakeAccount("a", 1)};
  scheduler_.GetHooks().dropFolderScan = [this](int32_t pass) {
    seen_.scans.push_back(pass);
    EXPECT_EQ(seen_.fetches.size(), static_cast<size_t>(pass)) << "accounts come first";
    throw std::runtime_error("unreadable drop file");
  };
  Passes(2);
  EXPECT_EQ(seen_.scans, (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(seen_.log.empty());
  EXPECT_TRUE(scheduler_.FetchTimer().isActive());
  EXPECT_EQ(seen_.statisticsChecks, 2);
}

TEST_F(Scheduling, TheWatchdogStartsAStoppedFetchTimerAfterFiveMinutesWithoutAPass) {
  struct Row {
    const char* name;
    bool timerRunning;
    uint32_t lastFetch;
    uint32_t now;
    bool runsAfter;
  };
  // The timer must be started when now minus lastFetch, in unsigned 32-bit ticks, exceeds 300,000:
  // across the wrap 0x0001'0000 minus 0xFFFF'0000 is 131,072, under the limit, while the last
  // wrapped row differs by 300,001, over it.
  const Row rows[] = {
      {"start: tick 0 long ago", false, 0, 3'600'000, true},
      {"exactly five minutes", false, 0, 300'000, false},
      {"just over five minutes", false, 0, 300'001, true},
      {"system up less than five minutes", false, 0, 200'000, false},
      {"a pass stuck for six minutes", false, 1'000'000, 1'360'000, true},
      {"recent pass across the tick wrap", false, 0xFFFF'0000u, 0x0001'0000u, false},
      {"old pass across the tick wrap", false, 0xFFFF'0000u, 0xFFFF'0000u + 300'001u, true},
      {"timer already running", true, 0, 3'600'000, true},
  };
  for (const Row& row : rows) {
    FetchScheduler fresh;
    uint32_t tick = row.lastFetch;
    fresh.GetHooks().tickCount = [&] { return tick; };
    // A row with a nonzero lastFetch runs one pass with the clock at that value so the scheduler
    // notes it; rows with 0 run no pass.
    if (row.lastFetch != 0) {
      fresh.FetchTimerEvent();  // one pass notes the tick
      ASSERT_EQ(fresh.LastFetchTick(), row.lastFetch);
    }
    // The pass restarted the timer, so the row's timer state is set only afterwards.
    if (row.timerRunning) fresh.FetchTimer().start();
    else fresh.FetchTimer().stop();
    tick = row.now;
    // The watchdog event sees the clock at now.
    fresh.FetchForceTimerEvent();
    EXPECT_EQ(fresh.FetchTimer().isActive(), row.runsAfter) << row.name;
  }
}

// Start arms only the 15 s watchdog; the 1 s fetch timer waits for the watchdog or a pass to start
// it.
TEST_F(Scheduling, StartRunsTheWatchdogOnlyAndStopEndsBoth) {
  scheduler_.Start();
  EXPECT_TRUE(scheduler_.FetchForceTimer().isActive());
  EXPECT_EQ(scheduler_.FetchForceTimer().interval(), 15000);
  EXPECT_FALSE(scheduler_.FetchTimer().isActive());
  EXPECT_EQ(scheduler_.FetchTimer().interval(), 1000);
  scheduler_.Stop();
  EXPECT_FALSE(scheduler_.FetchForceTimer().isActive());
  EXPECT_FALSE(scheduler_.FetchTimer().isActive());
}

// With a 30 s interval and a slow mailbox, four sessions of one account overlapped and
// stored every message about twice. The passes are driven by hand here.
TEST_F(Scheduling, AnAccountWhoseFetchThreadStillRunsIsSkippedAtItsDuePassWithOneLogLine) {
  testing::FakeMailbox mailbox;
  mailbox.retr[1] = "<STALL>";  // holds the fetch thread until its read time-out
  testing::FakePop3Server server(mailbox);
  // The one account falls due at passes 30, 60, 90 and 120 and talks to the fake server.
  accounts_ = {MakeAccount("127.0.0.1", 30, std::to_string(server.Port()), "mrose", "tanstaaf")};
  auto& hooks = scheduler_.GetHooks();
  hooks.startFetcher = nullptr;  // the real fetch thread
  hooks.filterMessage = [](const std::string&) { return true; };
  // Start delays of at most 1 ms and a 2 s read time-out, which ends the stalled session while the
  // test waits.
  hooks.prepareFetcher = [](TMailFetcherPOP3& f) {
    f.MinStartDelayMs = 0;
    f.MaxStartDelayMs = 1;
    f.ReadTimeoutMs = 2000;
  };
  // Each '--' entry in the fake server's command log is counted as one session.
  auto sessions = [&server] {
    const auto commands = server.Commands();
    return std::count(commands.begin(), commands.end(), "--");
  };
  auto skipped = [this] {
    return std::count_if(seen_.log.begin(), seen_.log.end(),
                         [](const std::string& line) { return line.find("still being fetched") != std::string::npos; });
  };

  Passes(30);
  // Once RETR 1 has been seen, the first session is held inside the stalled message.
  ASSERT_TRUE(testing::WaitUntil([&] {
    const auto commands = server.Commands();
    return std::find(commands.begin(), commands.end(), "RETR 1") != commands.end();
  }));
  Passes(60);  // passes 60 and 90 fall due while the first session still waits
  EXPECT_EQ(skipped(), 2);
  EXPECT_EQ(sessions(), 1);
  // FetchesRunning counts the stalled thread that both skip lines refer to.
  EXPECT_EQ(scheduler_.FetchesRunning(), 1u);

  // The 2 s read time-out ends the first thread before the next pass.
  ASSERT_TRUE(testing::WaitUntil([&] { return scheduler_.FetchesRunning() == 0; }));
  Passes(30);  // pass 120: the account is free again
  ASSERT_TRUE(testing::WaitUntil([&] { return sessions() == 2; }));
  // Pass 120 starts the second session without adding a skip line.
  EXPECT_EQ(skipped(), 2);
  // The second thread is awaited too, before the fixture and fake server are destroyed.
  ASSERT_TRUE(testing::WaitUntil([&] { return scheduler_.FetchesRunning() == 0; }));
}

}  // namespace
}  // namespace korvant
