// The daemon's server and the other Unix users of this computer: the default password serves
// only the owner's mail programs, and another user's crowd of connections never keeps the
// owner out. The others run as "nobody" (setpriv), the owner's mail program is Python's
// poplib run as the user of the test, as the daemon is.
#include <gtest/gtest.h>

#include <QProcess>

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/text.h"
#include "daemon_fixture.h"
#include "pop3server/local_peer.h"
#include "shell.h"

namespace korvant {
namespace {

using testing::RunShell;
using testing::ShellQuoted;
using testing::kPassword;
using testing::kUser;

constexpr uint32_t kOtherUser = 65534;

std::string Script(const std::string& name) { return std::string(KORVANT_POP3_SCRIPTS) + "/" + name; }

QStringList AsOtherUser() {
  const QString id = QString::number(kOtherUser);
  return {"--reuid=" + id, "--regid=" + id, "--clear-groups", KORVANT_PYTHON};
}

class LocalUsers : public testing::DaemonFolderFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    DaemonFolderFixture::SetUp();
  }

  // poplib logs in as a mail program does; the output says how long it took, or why not.
  testing::ShellOutput PoplibLogIn(const std::string& password, bool otherUser, const std::string& source = "") {
    const std::string run = otherUser ? "setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" +
                                            std::to_string(kOtherUser) + " --clear-groups " + KORVANT_PYTHON
                                      : std::string(KORVANT_PYTHON);
    return RunShell(run + " " + ShellQuoted(Script("poplib_login.py")) + " " + std::to_string(port_) + " " + kUser + " " +
                    ShellQuoted(password) + (source.empty() ? "" : " " + source));
  }

  // The log's messages, without their time stamps.
  StringList LogMessages() {
    StringList messages;
    for (const std::string& line : SplitLines(ReadFileBytes((dir_ / "DEBUG.TXT").string()).value_or(""))) {
      const size_t stamp = line.find("] ");
      if (stamp != std::string::npos) messages.push_back(line.substr(stamp + 2));
    }
    return messages;
  }
};

TEST_F(LocalUsers, TheDefaultPasswordServesOnlyTheOwnersMailProgramsWhateverTheBoxSays) {
  ChangeSettings([](Settings& s) {
    s.PasswordEdit = Settings{}.PasswordEdit;
    s.AllowExternalConnection = true;  // "Allow connecting through network" ticked
  });
  StartDaemon();
  const std::string password = Settings{}.PasswordEdit;
  const testing::ShellOutput other = PoplibLogIn(password, true);
  EXPECT_EQ(other.status, 1) << other.out;  // closed before the greeting
  EXPECT_TRUE(LoggedWithin("\"127.0.0.1\" (" + UnixUserText(kOtherUser) +
                               ") is not allowed to use this server: the local password is still the built-in default, "
                               "which serves only mail programs of " +
                               UnixUserText(OwnUser()) +
                               " on this computer. Set a password of your own (Settings page, or: korvant config set "
                               "PasswordEdit -) to let other users and computers in.",
                           std::chrono::seconds(5)));
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    const testing::ShellOutput owner = PoplibLogIn(password, false, source);
    EXPECT_EQ(owner.status, 0) << source << ": " << owner.out;
  }
}

TEST_F(LocalUsers, WithAPasswordOfTheUsersOwnAnotherUserLogsInAsAnyClient) {
  StartDaemon();
  const testing::ShellOutput other = PoplibLogIn(kPassword, true);
  EXPECT_EQ(other.status, 0) << other.out;
}

// Another user's connections from the owner's address: 32 silent ones opened again the
// moment they are closed, 8 guessers waiting for their answers, 20 guessers hanging up
// after 0.15 s. Each time the owner's mail program logs in, within 20 s (the penalty's cap
// is 15 s), and the log keeps one line a minute per kind of event.
TEST_F(LocalUsers, AnotherUsersCrowdNeverKeepsTheOwnerOut) {
  StartDaemon();
  const auto start = std::chrono::steady_clock::now();
  for (const char* mode : {"silent", "guess-wait", "guess-hangup"}) {
    QProcess crowd;
    crowd.setProcessChannelMode(QProcess::SeparateChannels);
    crowd.start("setpriv", AsOtherUser() << QString::fromStdString(Script("pop3_crowd.py")) << QString::number(port_)
                                         << mode << kUser);
    ASSERT_TRUE(crowd.waitForStarted(10000)) << mode;
    const std::shared_ptr<void> endCrowd(nullptr, [&crowd](void*) {
      crowd.kill();
      crowd.waitForFinished(10000);
    });
    ASSERT_TRUE(crowd.waitForReadyRead(60000)) << mode << ": the crowd never got into full swing";
    ASSERT_EQ(crowd.readLine().trimmed().toStdString(), "ready") << mode;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const auto asked = std::chrono::steady_clock::now();
      const testing::ShellOutput owner = PoplibLogIn(kPassword, false);
      EXPECT_EQ(owner.status, 0) << mode << " attempt " << attempt << ": " << owner.out;
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20)) << mode << ": " << owner.out;
    }
  }
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start).count();
  StopDaemon();  // writes what is still counted
  // Per kind: the first line of each minute, then one summary at most per minute and one at the end.
  const struct {
    const char* line;
    const char* summary;
    size_t counted;  // at least, in the summaries
  } kinds[] = {
      {"Too many connections wait to log in: ", "Connections closed to make room: ", 50},
      {"Too many connections from \"127.0.0.1\" (Unix user ", "Connections turned away: ", 50},
      {"Failed log-in from \"127.0.0.1\" (Unix user ", "Failed log-ins: ", 4},
  };
  const StringList log = LogMessages();
  for (const auto& kind : kinds) {
    size_t lines = 0, summaries = 0, counted = 0;
    for (const std::string& message : log) {
      lines += message.starts_with(kind.line);
      if (!message.starts_with(kind.summary)) continue;
      ++summaries;
      counted += std::stoul(message.substr(std::strlen(kind.summary)));
    }
    EXPECT_GE(lines, 1u) << kind.line;
    EXPECT_LE(lines + summaries, static_cast<size_t>(2 * minutes + 3)) << kind.line;
    EXPECT_GE(counted, kind.counted) << kind.summary << ": counted, not lost";
  }
}

}  // namespace
}  // namespace korvant
