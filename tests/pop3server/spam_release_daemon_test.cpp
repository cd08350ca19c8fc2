// A stored spam given back with `korvant spam release` reaches the mail client at its
// next check, and the learning filter has learned it as ham.
#include <gtest/gtest.h>

#include <QProcess>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "daemon_fixture.h"
#include "learn/learner.h"
#include "maildrop_fixture.h"
#include "pop3_client.h"
#include "store/settings_file.h"

namespace korvant {
namespace {

using testing::kPassword;
using testing::kUser;

// Logs in with poplib, prints every message whole, and deletes nothing.
constexpr const char* kFetchAll = R"(
import poplib, sys
box = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=20)
box.user(sys.argv[2]); box.pass_(sys.argv[3])
for n in range(1, len(box.list()[1]) + 1):
    sys.stdout.write('\n'.join(l.decode('latin-1') for l in box.retr(n)[1]) + '\n=====\n')
box.quit()
)";

// Every test here runs with the Bayesian filter turned on in the settings, which the release test
// relies on when it expects the learning database to gain one ham message.
class SpamRelease : public testing::DaemonFolderFixture {
 protected:
  void SetUp() override {
    DaemonFolderFixture::SetUp();
    // A fatal failure in the base set-up leaves no folder whose settings could be changed, so the
    // rest is skipped.
    if (HasFatalFailure()) return;
    ChangeSettings([](Settings& settings) { settings.EnableBayesianFilter.checked = true; });
  }

  // Waits up to 60 seconds for the program, and a timeout answers -1 with no output. Otherwise
  // standard output and standard error are joined, so an assertion can search both and print them
  // when it fails.
  std::pair<int, std::string> Run(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(60000)) return {-1, ""};
    return {p.exitCode(), p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString()};
  }

  // Polls DEBUG.TXT in the data folder every 20 ms for up to 20 seconds, since the log line may
  // appear after the client has finished. A log that is missing or cannot be read counts as not
  // yet written.
  bool WaitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto log = ReadFileBytes((dir_ / "DEBUG.TXT").string());
      if (log && log->find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(SpamRelease, ReleasedSpamIsServedAtTheNextLoginWithItsSubjectAndLearnedAsHam) {
  WriteFile("SPAM/20261213-061500-0123456789abcdef.ZOK",
            "X-KORVANT-Version: KORVANT v2.35\r\n"
            "X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM (INDEX=12.40)\r\n"
            "From: friend@example.test\r\nSubject: [SPAM !!!] \"Lunch on Friday?\"\r\n\r\nSee you there.\r\n.\r\n");
  const std::string database = Folder() + std::string(kLearningDatabaseName);
  // The learner is opened again after the release, so each reading comes from the database as
  // stored.
  const uint32_t hamBefore = Learner(database).Totals().hamMessages;

  // The id given is only the leading part of the stored name, and here it matches exactly one
  // message.
  const auto [status, output] = Run(KORVANT_BINARY, {"spam", "release", "20261213-0615", "--data-dir", dir_.c_str()});
  ASSERT_EQ(status, 0) << output;
  // The release moves the file out of SPAM.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "SPAM"));
  EXPECT_EQ(Learner(database).Totals().hamMessages, hamBefore + 1);

  // The daemon starts only after the release, so the message is already in the mailbox at the
  // first login.
  StartDaemon();
  if (HasFatalFailure()) return;
  const auto [clientStatus, served] =
      Run(KORVANT_PYTHON, {"-c", kFetchAll, QString::number(port_), kUser, kPassword});
  ASSERT_EQ(clientStatus, 0) << served;
  // Lines end in \n because the fetch script joins them that way. The subject has lost its spam
  // tag and its quotes.
  EXPECT_NE(served.find("Subject: Lunch on Friday?\n"), std::string::npos) << served;
  EXPECT_NE(served.find("X-KORVANT-Released: "), std::string::npos) << served;
  EXPECT_NE(served.find("See you there."), std::string::npos) << served;
  EXPECT_TRUE(WaitForLog("Released stored spam 20261213-061500-0123456789abcdef"));
}

TEST_F(SpamRelease, UnknownOrAmbiguousIdsAreRefusedAndNothingMoves) {
  WriteFile("SPAM/20261213-061500-aaaa.ZOK", "Subject: a\r\n\r\nx\r\n.\r\n");
  WriteFile("SPAM/20261213-061501-bbbb.ZOK", "Subject: b\r\n\r\ny\r\n.\r\n");
  // "20261213" begins both stored names and "nothing-like-it" begins none. Both are refused with
  // the same message and exit code 1.
  for (const char* id : {"20261213", "nothing-like-it"}) {
    const auto [status, output] = Run(KORVANT_BINARY, {"spam", "release", id, "--data-dir", dir_.c_str()});
    EXPECT_EQ(status, 1) << id;
    EXPECT_NE(output.find("no single stored message"), std::string::npos) << output;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "MAIL"));
  // A prefix that narrows to one name is accepted, so delete removes only that message.
  const auto [status, output] = Run(KORVANT_BINARY, {"spam", "delete", "20261213-061501", "--data-dir", dir_.c_str()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "SPAM/20261213-061501-bbbb.ZOK"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "SPAM/20261213-061500-aaaa.ZOK"));
}

}  // namespace
}  // namespace korvant
