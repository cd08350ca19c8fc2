// End to end: the daemon polls a real POP3 account and the drop folder and stores what it
// finds in MAIL/.
#include <gtest/gtest.h>

#include <QProcess>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "fetch_test_support.h"
#include "store/options_file.h"
#include "store/settings.h"
#include "store/settings_file.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;

// The watchdog starts fetching only once the 32-bit tick is past five minutes.
std::chrono::seconds FirstPassWithin() {
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  const int waitForWatchdog = uptime < 300 ? static_cast<int>(300 - uptime) : 0;
  return std::chrono::seconds(waitForWatchdog + 15);
}

class DaemonFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings settings;
    settings.PortEdit = std::to_string(testing::FreePort(2000, 4096));  // keep clear of other tests' servers
    settings.WelcomeSent = true;
    // Nothing may leave the machine: no internet blacklists, and name look-ups go to a
    // loopback port where nobody answers.
    settings.EnableExternalBlacklist.checked = false;
    settings.EnableExternalGoogle.checked = false;
    settings.DnsServers = "127.0.0.1:" + std::to_string(testing::FreePort());
    settings.Accounts = accounts_;
    ASSERT_TRUE(SaveSettings(dir_.Folder() + "KORVANT.CFG", settings, [](const std::string&) {}));
    ASSERT_TRUE(SaveOptions(dir_.Folder() + "KORVANT.INI", settings));
  }

  void TearDown() override {
    if (daemon_.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(daemon_.processId()), SIGTERM);
      daemon_.waitForFinished(20000);
    }
  }

  void StartDaemon() {
    daemon_.setProcessChannelMode(QProcess::ForwardedChannels);
    daemon_.start(KORVANT_BINARY, {"--headless", "--data-dir", QString::fromStdString(dir_.Path().string())});
    ASSERT_TRUE(daemon_.waitForStarted(10000));
  }

  // Stored mails that came in from outside (not the generated welcome or statistics mails).
  std::vector<std::string> StoredMails() {
    std::vector<std::string> texts;
    for (const auto& path : ScanTree(dir_.Folder() + "MAIL", "*.ZOK")) {
      std::string text = ReadFileBytes(path).value_or("");
      if (text.find("X-KORVANT-Received: from ") != std::string::npos) texts.push_back(std::move(text));
    }
    return texts;
  }

  std::string Log() { return ReadFileBytes(dir_.Folder() + "DEBUG.TXT").value_or(""); }

  std::vector<Account> accounts_;
  testing::TempDir dir_{"korvant-daemon-fetch-"};
  QProcess daemon_;
};

class DaemonWithAccount : public DaemonFetch {
 protected:
  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "needs dovecot and root";
    ASSERT_TRUE(server_.Running());
    accounts_ = {Account{"127.0.0.1", std::to_string(server_.Port()), "alice", "wonderland", 30}};
    DaemonFetch::SetUp();
  }
  DovecotServer server_;
};

TEST_F(DaemonWithAccount, StoresTheThreeWaitingMessagesAndEmptiesTheRemoteMailbox) {
  server_.Deliver({{"Subject: first", "", "1"}, {"Subject: second", "", "2"}, {"Subject: third", "", "3"}});
  StartDaemon();
  const auto limit = FirstPassWithin() + std::chrono::seconds(30 + 45);
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredMails().size() == 3 && server_.MessageCount() == 0; }, limit))
      << "stored " << StoredMails().size() << ", left on the server " << server_.MessageCount() << "\n"
      << Log();
  for (const std::string& text : StoredMails()) {
    EXPECT_NE(text.find("\r\nX-KORVANT-Received: from 127.0.0.1\r\n\tby KORVANT; "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\r\n.\r\n"));
  }
  EXPECT_EQ(Log().find("Unable to connect"), std::string::npos) << Log();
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
    DaemonFetch::SetUp();
  }

  // Runs a korvant tool on the data folder; its output goes to the test's output.
  int Tool(QStringList arguments) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start(KORVANT_BINARY, arguments << "--data-dir" << QString::fromStdString(dir_.Path().string()));
    if (!tool.waitForFinished(30000)) return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
  }

  std::optional<DovecotServer> server_;
};

TEST_F(DaemonWithTlsAccount, AnAccountAddedWithSecurityTlsFetchesTheThreeWaitingMessages) {
  server_->Deliver({{"Subject: first", "", "1"}, {"Subject: second", "", "2"}, {"Subject: third", "", "3"}});
  const QString ca = QString::fromStdString(testing::TestCertificates::Get().File("ca.pem"));
  ASSERT_EQ(Tool({"config", "set", "ExtraCaFiles", ca}), 0);
  ASSERT_EQ(Tool({"account", "add", "127.0.0.1", QString::number(server_->TlsPort()), "alice", "wonderland", "30",
                  "--security", "tls"}),
            0);
  StartDaemon();
  const auto limit = FirstPassWithin() + std::chrono::seconds(30 + 45);
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredMails().size() == 3 && server_->MessageCount() == 0; }, limit))
      << "stored " << StoredMails().size() << ", left on the server " << server_->MessageCount() << "\n"
      << Log();
  EXPECT_EQ(Log().find("secure connection"), std::string::npos) << Log();
  EXPECT_NE(server_->Log().find(", TLS, session="), std::string::npos) << server_->Log();
}

TEST_F(DaemonFetch, PicksUpAMessageDroppedIntoTheDebugFolder) {
  fs::create_directories(dir_.Path() / "DEBUG");
  std::ofstream(dir_.Path() / "DEBUG" / "x.eml", std::ios::binary) << "Subject: dropped\r\n\r\nhello\r\n";
  StartDaemon();
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredMails().size() == 1; }, FirstPassWithin() + std::chrono::seconds(30)))
      << Log();
  const std::string text = StoredMails().front();
  EXPECT_NE(text.find("\r\nX-KORVANT-Received: from local debug file\r\n\tby KORVANT; "), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nSubject: dropped\r\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r\nhello\r\n.\r\n"));
  EXPECT_FALSE(fs::exists(dir_.Path() / "DEBUG" / "x.eml"));
}

}  // namespace
}  // namespace korvant
