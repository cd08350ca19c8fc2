// Live administration: `korvant account` and `korvant config` change a running daemon through
// its socket. A new account is fetched at the next pass without a restart; a port change
// moves the local server; a request from another user is refused.
#include <gtest/gtest.h>

#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "daemon_test_support.h"
#include "fetch_test_support.h"
#include "store/settings.h"
#include "store/settings_file.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;
using testing::FirstPassWithin;

using testing::ToolResult;

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class RunningDaemon : public testing::DaemonFixture {
 protected:
  RunningDaemon() : DaemonFixture("korvant-admin-") {}

  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    fs::permissions(dir_.Path(), fs::perms(0755));
    SaveDaemonSettings(LocalDaemonSettings());
  }

  // Commands reach the daemon only once its socket is there.
  void StartDaemon(const QString& asUser = {}) {
    DaemonFixture::StartDaemon(asUser);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(dir_.Path() / ".korvant.sock"); }, std::chrono::seconds(20)))
        << Log();
  }

  Settings SavedSettings() {
    SettingsModel model;
    LoadSettings(dir_.Folder() + "KORVANT.CFG", model, [](const std::string&) {});
    return model.Snapshot();
  }
};

class RunningDaemonAndMailbox : public RunningDaemon {
 protected:
  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "needs dovecot and root";
    ASSERT_TRUE(server_.Running());
    RunningDaemon::SetUp();
  }
  DovecotServer server_{[] {
    DovecotServer::Options options;
    options.firstPort = 2000;  // the account tool takes ports up to 4096
    options.lastPort = 4096;
    return options;
  }()};
};

TEST_F(RunningDaemonAndMailbox, AnAccountAddedWhileRunningIsFetchedWithoutARestart) {
  server_.Deliver({{"Subject: first", "", "1"}, {"Subject: second", "", "2"}});
  StartDaemon();
  const ToolResult add = Tool({"account", "add", "127.0.0.1", QString::number(server_.Port()), "alice", "wonderland", "30"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_NE(add.out.find("Added account #1: alice@127.0.0.1"), std::string::npos) << add.out;
  EXPECT_NE(add.out.find("made and saved by the running korvant"), std::string::npos) << add.out;
  EXPECT_NE(Tool({"account", "list"}).out.find("\t" + std::to_string(server_.Port()) + "\talice\t"), std::string::npos);

  const auto limit = FirstPassWithin() + std::chrono::seconds(30 + 45);
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredMails().size() == 2 && server_.MessageCount() == 0; }, limit))
      << "stored " << StoredMails().size() << ", left on the server " << server_.MessageCount() << "\n" << Log();
  // The autosave wrote what the daemon was told.
  ASSERT_TRUE(testing::WaitUntil([&] { return SavedSettings().Accounts.size() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(SavedSettings().Accounts[0].user, "alice");
  EXPECT_EQ(daemon_.state(), QProcess::Running);
}

TEST_F(RunningDaemon, APortChangeMovesTheLocalServerAndBadValuesAreRefusedAsOffline) {
  StartDaemon();
  const int oldPort = std::stoi(Tool({"config", "get", "PortEdit"}).out);
  ASSERT_TRUE(testing::WaitUntil([&] { return Listening(oldPort); }, std::chrono::seconds(20)));
  const int newPort = testing::FreePort(2000, 4096);
  const ToolResult set = Tool({"config", "set", "PortEdit", QString::number(newPort)});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("the local server was restarted: Server: ACTIVE"), std::string::npos) << set.out;
  EXPECT_TRUE(Listening(newPort));
  EXPECT_FALSE(Listening(oldPort));
  ASSERT_TRUE(testing::WaitUntil([&] { return SavedSettings().PortEdit == std::to_string(newPort); },
                                 std::chrono::seconds(10)));

  const ToolResult bad = Tool({"config", "set", "PortEdit", "99999"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("a port is a number from 1 to 4096"), std::string::npos) << bad.err;
  EXPECT_EQ(Tool({"config", "get", "PortEdit"}).out, std::to_string(newPort) + "\n");
  EXPECT_EQ(Tool({"account", "remove", "1"}).status, 1);
}

// Another program holds the port: the answer is the error with its remedy, not success, and
// the value stays, since the server tries it again until the holder lets go.
TEST_F(RunningDaemon, APortInUseIsAnsweredWithTheReasonAndTheRemedy) {
  StartDaemon();
  const int held = testing::FreePort(2000, 4096);
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(held));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  const ToolResult set = Tool({"config", "set", "PortEdit", QString::number(held)});
  ::close(blocker);
  EXPECT_EQ(set.status, 1) << set.out;
  EXPECT_NE(set.err.find("port " + std::to_string(held) + " is in use by another program"), std::string::npos) << set.err;
  EXPECT_NE(set.err.find("Remedy: choose a free port"), std::string::npos) << set.err;
  EXPECT_EQ(Tool({"config", "get", "PortEdit"}).out, std::to_string(held) + "\n");
  EXPECT_NE(Log().find("is in use by another program"), std::string::npos);
  EXPECT_EQ(daemon_.state(), QProcess::Running) << "a port in use is retried, not given up";
}

// A user who may not open the port: the reason and the remedy on stderr (the journal under
// systemd), and an exit status systemd reports as a failure.
TEST_F(RunningDaemon, ADaemonThatMayNotOpenItsPortSaysWhyAndEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  Settings settings = LocalDaemonSettings();
  settings.PortEdit = "110";
  SaveDaemonSettings(settings);
  for (const auto& entry : fs::recursive_directory_iterator(dir_.Path()))
    ASSERT_EQ(::chown(entry.path().c_str(), 65534, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chown(dir_.Path().c_str(), 65534, static_cast<gid_t>(-1)), 0);
  QProcess daemon;
  daemon.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", KORVANT_BINARY, "--headless",
                           "--data-dir", QString::fromStdString(dir_.Path().string())});
  ASSERT_TRUE(daemon.waitForFinished(30000));
  EXPECT_EQ(daemon.exitCode(), 3);
  const std::string err = daemon.readAllStandardError().toStdString();
  EXPECT_NE(err.find("port 110 is below 1024, which on Linux only root may open"), std::string::npos) << err;
  EXPECT_NE(err.find("korvant config set PortEdit 1110"), std::string::npos) << err;
  EXPECT_EQ(daemon.readAllStandardOutput().toStdString().find("running"), std::string::npos);
  EXPECT_NE(Log().find("Application exits."), std::string::npos) << "ends the normal way, settings saved";
}

// The answer means the change is on disk: a daemon killed right after it keeps it.
TEST_F(RunningDaemon, AnAcknowledgedChangeIsSavedBeforeTheAnswer) {
  StartDaemon();
  const ToolResult set = Tool({"config", "set", "UsernameEdit", "bob"});
  ASSERT_EQ(set.status, 0) << set.err;
  ::kill(static_cast<pid_t>(daemon_.processId()), SIGKILL);
  ASSERT_TRUE(daemon_.waitForFinished(20000));
  EXPECT_EQ(SavedSettings().UsernameEdit, "bob");
}

// Peers that connect and never finish their line are cut off after 10 s; meanwhile and after
// them a real request is answered.
TEST_F(RunningDaemon, ARequestThatNeverEndsIsCutOffAfterTenSeconds) {
  StartDaemon();
  const std::string path = (dir_.Path() / ".korvant.sock").string();
  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const timeval patience{30, 0};  // a daemon that never cuts them off fails here, not at the ctest limit
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ASSERT_EQ(::write(fd, "{\"verb\"", 7), 7);
    stalled.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Tool({"config", "get", "UsernameEdit"}).status, 0);
  for (const int fd : stalled) {
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    EXPECT_NE(answer.find("no whole request within 10 s"), std::string::npos) << answer;
    ::close(fd);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(Tool({"config", "get", "UsernameEdit"}).status, 0);
}

TEST_F(RunningDaemon, TheSocketIsTheOwnersOnlyAndAnotherUsersRequestIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  for (const auto& entry : fs::recursive_directory_iterator(dir_.Path()))
    ASSERT_EQ(::chown(entry.path().c_str(), 65534, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chown(dir_.Path().c_str(), 65534, static_cast<gid_t>(-1)), 0);
  StartDaemon("nobody");

  // The socket appears owner-only (0700) and is narrowed to 0600 right after.
  struct stat info {};
  EXPECT_TRUE(testing::WaitUntil([&] {
    return ::stat((dir_.Path() / ".korvant.sock").c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
  }, std::chrono::seconds(5))) << std::oct << (info.st_mode & 0777);
  EXPECT_EQ(info.st_uid, 65534u);

  // Root passes the file's rights; the peer check still turns it away.
  const ToolResult refused = Tool({"account", "add", "h.example", "110", "mallory", "x", "60"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("refused: this korvant runs as uid 65534"), std::string::npos) << refused.err;
  ASSERT_TRUE(testing::WaitUntil([&] { return Log().find("Refused an administration request from uid 0") != std::string::npos; },
                                 std::chrono::seconds(5)))
      << Log();
  EXPECT_TRUE(SavedSettings().Accounts.empty());
}

TEST_F(RunningDaemon, ATerminatedOwnerLeavesTheToolsWorkingOnTheFolder) {
  StartDaemon();
  ::kill(static_cast<pid_t>(daemon_.processId()), SIGTERM);
  ASSERT_TRUE(daemon_.waitForFinished(20000));
  EXPECT_FALSE(fs::exists(dir_.Path() / ".korvant.sock"));
  const ToolResult set = Tool({"config", "set", "UsernameEdit", "ann"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("(saved " + dir_.Folder() + "KORVANT.CFG)"), std::string::npos) << set.out;
}

}  // namespace
}  // namespace korvant
