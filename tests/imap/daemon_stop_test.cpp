// SIGTERM at twenty moments of a daemon that has every kind of thread: an account filtered in
// place (in IDLE once it is up), one whose server is down (waiting to retry), and a POP3
// account delivering into an IMAP target. Each stop must end with exit 0 after every step of
// the end ran, with the reputation database written and the ledger whole.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "imap_daemon_fixture.h"
#include "shell.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;
using testing::FirstPassWithin;
using testing::RunShell;
using testing::ShellQuoted;

class DaemonStop : public testing::ImapDaemonFixture {
 protected:
  DaemonStop() : ImapDaemonFixture("korvant-stop-", {"bob:builder", "carol:singer"}) {}

  void SetUp() override {
    ImapDaemonFixture::SetUp();
    if (server_) SaveDaemonSettings(LocalDaemonSettings());
  }

  void AddAccount(const std::string& arguments) {
    const testing::ToolResult added = Run(arguments);
    ASSERT_EQ(added.status, 0) << arguments << "\n" << added.out << added.err;
  }

  void PutMailOnTheSource(int round) {
    std::vector<std::vector<std::string>> messages;
    for (int i = 0; i < 5; ++i) {
      const std::string n = std::to_string(round) + "-" + std::to_string(i);
      messages.push_back({"From: sender" + n + "@example.org", "To: alice@example.org",
                          "Subject: round " + n, "Message-ID: <stop-" + n + "@example.org>", "",
                          "Plain words of message " + n + "."});
    }
    server_->Deliver(messages);
  }

  // Only a ledger SQLite can read through is a saved one.
  std::string LedgerCheck() const {
    const std::string ledger = dir_.Folder() + "IMAP.DB";
    if (!fs::exists(ledger)) return "ok";
    return Trim(RunShell("sqlite3 " + ShellQuoted(ledger) + " 'PRAGMA integrity_check' 2>&1").out);
  }
};

TEST_F(DaemonStop, SigtermAtTwentyMomentsEndsWithExitZeroAndSavesEverything) {
  const std::string imap = std::to_string(server_->ImapPort());
  AddAccount("account add 127.0.0.1 " + imap + " bob builder --imap --imap-mode deliver");
  AddAccount("account add 127.0.0.1 " + std::to_string(server_->Port()) + " alice wonderland 30 --deliver-to 1");
  AddAccount("account add 127.0.0.1 " + imap + " carol singer --imap");
  AddAccount("account add 127.0.0.1 " + std::to_string(testing::FreePort(2000, 4096)) + " dave gone --imap");

  std::mt19937 random(20261214);
  // From 0.3 s: before that the process may not have reached its own code, and a signal
  // then ends it as it ends any program.
  std::uniform_int_distribution<int> jitterMs(300, 3000);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PutMailOnTheSource(round);
    const size_t logBefore = Log().size();
    StartDaemon();
    // Even rounds stop the start-up; odd ones a daemon whose threads are all at work.
    if (round % 2 == 1) {
      ASSERT_TRUE(testing::WaitUntil(
          [&] { return Log().find("watching INBOX (IDLE)", logBefore) != std::string::npos; },
          FirstPassWithin() + std::chrono::seconds(30)))
          << Log().substr(logBefore);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(jitterMs(random)));
    ::kill(static_cast<pid_t>(daemon_.processId()), SIGTERM);
    ASSERT_TRUE(daemon_.waitForFinished(29000)) << "not ended within the service manager's stop time-out";
    EXPECT_EQ(daemon_.exitStatus(), QProcess::NormalExit) << Log().substr(logBefore);
    EXPECT_EQ(daemon_.exitCode(), 0) << Log().substr(logBefore);
    const std::string log = Log().substr(logBefore);
    EXPECT_NE(log.find("Application exits."), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(dir_.Folder() + "DATABASE.CFG"));
    EXPECT_EQ(LedgerCheck(), "ok");
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace korvant
