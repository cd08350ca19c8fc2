// End to end: the daemon polls a real POP3 account and the drop folder and stores what it
// finds in MAIL/.
#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "../filter/network_test_support.h"
#include "base/files.h"
#include "base/text.h"
#include "daemon_test_support.h"
#include "fetch_test_support.h"
#include "store/settings.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;
using testing::FirstPassWithin;

// Fixture whose SetUp saves the local daemon settings with whatever accounts_ holds at that
// moment, so subclasses fill accounts_ first and call this SetUp last; left empty, the saved
// settings list no account.
class DaemonFetch : public testing::DaemonFixture {
 protected:
  DaemonFetch() : DaemonFixture("korvant-daemon-fetch-") {}

  void SetUp() override {
    Settings settings = LocalDaemonSettings();
    settings.Accounts = accounts_;
    SaveDaemonSettings(settings);
  }

  // Empty by default; DaemonFetch and DaemonWithTlsAccount save no account at SetUp.
  std::vector<Account> accounts_;
};

// Adds one account on a local Dovecot server, with the 30 s interval the tests' time limits allow
// for.
class DaemonWithAccount : public DaemonFetch {
 protected:
  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "needs dovecot and root";
    ASSERT_TRUE(server_.Running());
    // The server's port is known only once it runs, so the account is built here, after the
    // Running check and before the base SetUp writes the settings.
    accounts_ = {Account{"127.0.0.1", std::to_string(server_.Port()), "alice", "wonderland", 30}};
    DaemonFetch::SetUp();
  }
  DovecotServer server_;
};

// Counts the matches of `line` in `text`, e.g. 3 for a log holding three lines of filed messages.
int CountOf(const std::string& text, const std::regex& line) {
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
}

// Run as systemd runs it (INVOCATION_ID set): the log's lines about the checks and the
// messages reach stderr, so the journal has them.
TEST_F(DaemonWithAccount, StoresTheThreeWaitingMessagesAndEmptiesTheRemoteMailbox) {
  server_.Deliver({{"Subject: first", "", "1"}, {"Subject: second", "", "2"}, {"Subject: third", "", "3"}});
  const std::string errFile = dir_.Folder() + "stderr.txt";
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Set on the daemon's environment before StartDaemon, so only the started process sees it; its
  // stderr goes to errFile, which is read back below.
  environment.insert("INVOCATION_ID", "0123456789abcdef");
  daemon_.setProcessEnvironment(environment);
  StartDaemon({}, QString::fromStdString(errFile));
  // The extra 75 s cover the 45 s before the account's first check, which the log line below
  // announces, and one 30 s interval.
  const auto limit = FirstPassWithin() + std::chrono::seconds(30 + 45);
  // Both must hold: three stored files and an empty remote mailbox, since the server drops
  // messages only at QUIT.
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredMails().size() == 3 && server_.MessageCount() == 0; }, limit))
      << "stored " << StoredMails().size() << ", left on the server " << server_.MessageCount() << "\n"
      << Log();
  for (const std::string& text : StoredMails()) {
    EXPECT_NE(text.find("\r\nX-KORVANT-Received: from 127.0.0.1\r\n\tby KORVANT; "), std::string::npos) << text;
    // Each stored file keeps the POP3 terminator line at its end.
    EXPECT_TRUE(text.ends_with("\r\n.\r\n"));
  }
  EXPECT_EQ(Log().find("Unable to connect"), std::string::npos) << Log();

  const std::string account = "alice@127.0.0.1:" + std::to_string(server_.Port());
  // The summary line may be logged after the files appear, so it is awaited before the counts are
  // checked.
  ASSERT_TRUE(testing::WaitUntil([&] { return Log().find("Checked account " + account) != std::string::npos; },
                                 std::chrono::seconds(20)))
      << Log();
  const std::regex first("Account " + account + ": first check in 45 s \\(at \\d\\d:\\d\\d:\\d\\d\\), then every 30 s");
  // Matches a line such as "…: 120 bytes, level 0 (index -1.25), delivered, file /x/MAIL/y.ZOK";
  // the index may be negative and has two decimals.
  const std::regex filed("Message from account " + account +
                         ": \\d+ bytes, level 0 \\(index -?\\d+\\.\\d\\d\\), delivered, file \\S+/MAIL/\\S+\\.ZOK");
  // "3 messages" requires that one check fetched all three.
  const std::regex checked("Checked account " + account +
                           ": 3 messages in \\d+\\.\\d s; next check in \\d+ s \\(at \\d\\d:\\d\\d:\\d\\d\\)");
  const std::string err = ReadFileBytes(errFile).value_or("");
  // The same three patterns must be counted identically in DEBUG.TXT and in stderr: one
  // announcement, three filed lines, one check.
  for (const auto& [name, text] : {std::pair{"DEBUG.TXT", Log()}, std::pair{"stderr", err}}) {
    EXPECT_EQ(CountOf(text, first), 1) << name << ":\n" << text;
    EXPECT_EQ(CountOf(text, filed), 3) << name << ":\n" << text;
    EXPECT_EQ(CountOf(text, checked), 1) << name << ":\n" << text;
  }
}

// An account made with the account tool, "--security tls", and the test authority trusted
// through the ExtraCaFiles option: the daemon fetches over TLS.
class DaemonWithTlsAccount : public DaemonFetch {
 protected:
  void SetUp() override {
    if (!DovecotServer::Available() || !testing::TestCertificates::Available())
      GTEST_SKIP() << "needs dovecot, openssl and root";
    const auto& certificates = testing::TestCertificates::Get();
    ASSERT_TRUE(certificates.Made());
    DovecotServer::Options options;
    options.tlsCertificate = certificates.File("loopback.pem");
    options.tlsKey = certificates.File("loopback.key");
    options.firstPort = 2000;  // the account tool takes ports up to 4096
    options.lastPort = 4096;
    server_.emplace(options);
    ASSERT_TRUE(server_->Running());
    // No account is saved here; the test adds it with the account tool.
    DaemonFetch::SetUp();
  }

  std::optional<DovecotServer> server_;
};

TEST_F(DaemonWithTlsAccount, AnAccountAddedWithSecurityTlsFetchesTheThreeWaitingMessages) {
  server_->Deliver({{"Subject: first", "", "1"}, {"Subject: second", "", "2"}, {"Subject: third", "", "3"}});
  const QString ca = QString::fromStdString(testing::TestCertificates::Get().File("ca.pem"));
  // Set before the account is added and before the daemon starts, so the daemon starts with the
  // test authority already configured.
  ASSERT_EQ(Tool({"config", "set", "ExtraCaFiles", ca}).status, 0);
  const testing::ToolResult add = Tool({"account", "add", "127.0.0.1", QString::number(server_->TlsPort()), "alice",
                                        "wonderland", "30", "--security", "tls"});
  ASSERT_EQ(add.status, 0) << add.err;
  StartDaemon();
  const auto limit = FirstPassWithin() + std::chrono::seconds(30 + 45);
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredMails().size() == 3 && server_->MessageCount() == 0; }, limit))
      << "stored " << StoredMails().size() << ", left on the server " << server_->MessageCount() << "\n"
      << Log();
  // No TLS error in the daemon's log, and the server's log shows the login used TLS.
  EXPECT_EQ(Log().find("secure connection"), std::string::npos) << Log();
  EXPECT_NE(server_->Log().find(", TLS, session="), std::string::npos) << server_->Log();
}

// kill -9 in the middle of a fetch: the server keeps whatever the dead session handed over
// (its deletions count only at QUIT), and each restart stored all of that again.
class DaemonCrash : public DaemonWithAccount {
 protected:
  // All three kill points (40, 130, 220) fall below this count, and each round checks that the
  // server still held messages when the kill came.
  static constexpr int kMessages = 300;

  // How often each message's marker occurs in MAIL/ and SPAM/; index 0 unused.
  std::vector<int> Copies() {
    // One slot per message number, so copies[n] is message n's count; slot 0 stays 0.
    std::vector<int> copies(kMessages + 1, 0);
    static const std::regex marker("crash-marker-(\\d+)-end");
    for (const char* folder : {"MAIL", "SPAM"}) {
      for (const auto& path : ScanTree(dir_.Folder() + folder, "*.ZOK")) {
        const std::string text = ReadFileBytes(path).value_or("");
        // Every marker in a file is counted, so a message stored twice shows as 2.
        for (std::sregex_iterator it(text.begin(), text.end(), marker), end; it != end; ++it) {
          const int number = std::stoi((*it)[1]);
          // Numbers outside 1..kMessages are ignored rather than indexing out of range.
          if (number >= 1 && number <= kMessages) ++copies[number];
        }
      }
    }
    return copies;
  }

  // Counts distinct messages stored at least once; duplicates do not raise it.
  int Stored() {
    const auto copies = Copies();
    return static_cast<int>(std::count_if(copies.begin() + 1, copies.end(), [](int n) { return n > 0; }));
  }

  // Files matching `mask` left in TEMP.
  size_t Leftovers(const char* mask) { return ScanTree(dir_.Folder() + "TEMP", mask).size(); }
};

TEST_F(DaemonCrash, ThreeKillsDuringAFetchLoseNothingAndDuplicateAtMostOneMessageEach) {
  std::vector<std::vector<std::string>> messages;
  for (int i = 1; i <= kMessages; ++i)
    messages.push_back({"Subject: crash test " + std::to_string(i), "", "crash-marker-" + std::to_string(i) + "-end"});
  server_.Deliver(messages);
  ASSERT_EQ(server_.MessageCount(), kMessages);

  // Each round starts the daemon, waits until at least killAt distinct messages are stored, then
  // kills it without a chance to QUIT.
  for (const int killAt : {40, 130, 220}) {
    StartDaemon();
    ASSERT_TRUE(testing::WaitUntil([&] { return Stored() >= killAt; }, FirstPassWithin() + std::chrono::seconds(120)))
        << "stored " << Stored() << " before the kill at " << killAt << "\n" << Log();
    ::kill(static_cast<pid_t>(daemon_.processId()), SIGKILL);
    ASSERT_TRUE(daemon_.waitForFinished(20000));
    EXPECT_GT(server_.MessageCount(), 0) << "the kill came after the whole fetch";
  }

  // A last run with no kill must finish the fetch.
  StartDaemon();
  ASSERT_TRUE(testing::WaitUntil(
      // The server removes the messages when it answers QUIT; the journal is pruned only
      // after that answer arrives, so wait for both before stopping the daemon.
      [&] {
        return server_.MessageCount() == 0 && Stored() == kMessages && Leftovers("*.TMP") == 0 &&
               ScanTree(dir_.Folder() + "JOURNAL", "*").empty();
      },
      FirstPassWithin() + std::chrono::seconds(180)))
      << "stored " << Stored() << ", left on the server " << server_.MessageCount() << "\n" << Log();
  ::kill(static_cast<pid_t>(daemon_.processId()), SIGTERM);
  ASSERT_TRUE(daemon_.waitForFinished(20000));

  const std::vector<int> copies = Copies();
  int extra = 0;
  // Copies beyond the first add to extra: a message stored 3 times adds 2.
  for (int i = 1; i <= kMessages; ++i) {
    EXPECT_GE(copies[i], 1) << "message " << i << " was lost";
    extra += std::max(0, copies[i] - 1);
  }
  // Three kills allow at most three extra copies.
  EXPECT_LE(extra, 3) << "one message in flight may be duplicated per kill";
  std::fprintf(stderr, "%d extra copies after three kills\n", extra);
  // No partial files may survive the kills and the final run.
  EXPECT_EQ(Leftovers("*.part-*"), 0u);
  EXPECT_EQ(ScanTree(dir_.Folder() + "JOURNAL", "*").size(), 0u) << "the last QUIT emptied the journal";
}

TEST_F(DaemonFetch, PicksUpAMessageDroppedIntoTheDebugFolder) {
  // The file is written in binary so its CRLF line ends stay as written.
  fs::create_directories(dir_.Path() / "DEBUG");
  std::ofstream(dir_.Path() / "DEBUG" / "x.eml", std::ios::binary) << "Subject: dropped\r\n\r\nhello\r\n";
  StartDaemon();
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredMails().size() == 1; }, FirstPassWithin() + std::chrono::seconds(30)))
      << Log();
  const std::string text = StoredMails().front();
  EXPECT_NE(text.find("\r\nX-KORVANT-Received: from local debug file\r\n\tby KORVANT; "), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nSubject: dropped\r\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r\nhello\r\n.\r\n"));
  // The picked-up file is removed from the drop folder.
  EXPECT_FALSE(fs::exists(dir_.Path() / "DEBUG" / "x.eml"));
}

// A verdict that network answers changed says so in its log line, so that a later `korvant
// filter --no-network` of the message is not taken for the daemon's: here the lists' answers
// cut the index of a route that is on no blacklist.
TEST_F(DaemonFetch, TheVerdictLineNamesWhatNetworkAnswersCounted) {
  if (!testing::Dnsmasq::Available()) GTEST_SKIP() << "needs dnsmasq";
  testing::Dnsmasq dns({"--mx-host=example.test,mail.example.test,10", "--host-record=mail.example.test,192.0.2.1"});
  ASSERT_TRUE(dns.Running());
  Settings settings = LocalDaemonSettings();
  settings.DnsServers = dns.Server();
  settings.EnableExternalBlacklist.checked = true;
  settings.BlacklistSpamCop = "bl.test";  // 9.2.0.192.bl.test: no such name, so not listed
  settings.BlacklistSpamhaus = "";
  SaveDaemonSettings(settings);
  fs::create_directories(dir_.Path() / "DEBUG");
  std::ofstream(dir_.Path() / "DEBUG" / "cut.eml", std::ios::binary)
      << "Received: from relay.example.test (relay.example.test [192.0.2.9]) by mail.example.test\r\n"
         "From: ann@example.test\r\nTo: bob@example.test\r\nSubject: Cheap ink ADV: today\r\n\r\nSee you.\r\n";
  StartDaemon();
  // [^\n]* keeps the match within one log line; the cut is negative with two decimals and the line
  // ends at ";" or a line break.
  const std::regex filed("Message from the drop folder DEBUG/: [^\n]*; network results counted: route on no blacklist: "
                         "index cut -[0-9]+\\.[0-9]{2}(;|\r?\n)");
  EXPECT_TRUE(testing::WaitUntil([&] { return std::regex_search(Log(), filed); },
                                 FirstPassWithin() + std::chrono::seconds(30)))
      << Log();
}

}  // namespace
}  // namespace korvant
