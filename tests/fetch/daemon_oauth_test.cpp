// End to end with OAuth: `korvant account add --oauth` signs in through the device flow at
// the local token server, the daemon fetches over TLS with the stored tokens, a provider that
// is unavailable for a while costs a pass and nothing else, and a sign-in the provider revoked
// becomes a log line and a notice mail while the mail stays on the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>

#include <csignal>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "daemon_test_support.h"
#include "fetch_test_support.h"
#include "oauth_test_support.h"
#include "store/oauth_token_file.h"
#include "store/settings.h"

namespace korvant {
namespace {

using testing::DovecotServer;
using testing::FirstPassWithin;
using testing::OAuthTokenServer;
using testing::TestCertificates;

class DaemonOAuth : public testing::DaemonFixture {
 protected:
  DaemonOAuth() : DaemonFixture("korvant-daemon-oauth-") {}

  void SetUp() override {
    if (!DovecotServer::Available() || !OAuthTokenServer::Available())
      GTEST_SKIP() << "needs dovecot, python3, openssl and root";
    ASSERT_TRUE(tokens_.Running());
    DovecotServer::Options options;
    options.tlsCertificate = TestCertificates::Get().File("loopback.pem");
    options.tlsKey = TestCertificates::Get().File("loopback.key");
    options.oauth2Url = tokens_.IntrospectionUrl();
    options.firstPort = 2000;  // the account tool takes ports up to 4096
    options.lastPort = 4096;
    server_.emplace(options);
    ASSERT_TRUE(server_->Running());
    Settings settings = LocalDaemonSettings();
    settings.ExtraCaFiles = TestCertificates::Get().File("ca.pem");
    SaveDaemonSettings(settings);
  }

  // Runs a korvant tool on the data folder; nothing when it did not end well.
  std::optional<std::string> Tool(QStringList arguments, const QByteArray& input = {}) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(KORVANT_BINARY, arguments << "--data-dir" << QString::fromStdString(dir_.Path().string()));
    tool.write(input);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(60000)) return std::nullopt;
    const std::string output = tool.readAll().toStdString();
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
      ADD_FAILURE() << output;
      return std::nullopt;
    }
    return output;
  }

  OAuthTokenServer tokens_;
  std::optional<DovecotServer> server_;
};

TEST_F(DaemonOAuth, SignsInWithADeviceCodeFetchesOverTlsAndAsksToSignInAgainOnceRevoked) {
  const std::optional<std::string> added =
      Tool({"account", "add", "127.0.0.1", QString::number(server_->TlsPort()), "alice", "30", "--oauth", "generic",
            "--client-id", "korvant-test", "--device-url", QString::fromStdString(tokens_.Url("/device")),
            "--token-url", QString::fromStdString(tokens_.Url("/token")), "--security", "tls", "--client-secret", "-"},
           "not-so-secret\n");
  ASSERT_TRUE(added);
  EXPECT_NE(added->find("open\n  " + tokens_.Url("/verify") + "\nand enter the code WDJB-MJHT"), std::string::npos)
      << *added;
  EXPECT_NE(added->find("Signed in; the tokens are stored encrypted in "), std::string::npos) << *added;

  const std::string tokenFile = dir_.Folder() + kTokenFileName;
  const std::vector<OAuthGrant> grants = ReadTokenFile(tokenFile);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].client.clientSecret, "not-so-secret");
  struct stat info {};
  ASSERT_EQ(::stat(tokenFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::optional<std::string> listed = Tool({"account", "list"});
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find("\talice\toauth2, signed in (generic)\t30 (30s.)\ttls\n"), std::string::npos) << *listed;
  for (const std::string& token : {grants[0].refreshToken, grants[0].accessToken}) {
    EXPECT_EQ(listed->find(token), std::string::npos);
    EXPECT_EQ(added->find(token), std::string::npos);
    EXPECT_EQ(ReadFileBytes(tokenFile)->find(token), std::string::npos);
  }

  // An edit without --oauth keeps the method and the sign-in; the positional after USER is the interval.
  ASSERT_TRUE(Tool({"account", "edit", "1", "127.0.0.1", QString::number(server_->TlsPort()), "alice", "30"}));
  EXPECT_NE(Tool({"account", "list"}).value_or("").find("\talice\toauth2, signed in (generic)\t30 (30s.)\ttls\n"),
            std::string::npos);

  server_->Deliver({{"Subject: first", "", "1"}, {"Subject: second", "", "2"}, {"Subject: third", "", "3"}});
  StartDaemon();
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return StoredMails("X-KORVANT-Received: from").size() == 3 && server_->MessageCount() == 0; },
      FirstPassWithin() + std::chrono::seconds(75)))
      << Log();
  EXPECT_NE(server_->Log().find("Login: user=<alice>, method=OAUTHBEARER"), std::string::npos) << server_->Log();

  // A provider that is down for a while has not revoked anything: a line per pass, no mail,
  // and the mail comes once it is back.
  const std::string subject = "Subject: [KORVANT] Sign in again to alice at 127.0.0.1";
  tokens_.Control({{"mode", "unavailable"}, {"expire_access", "1"}});
  server_->Deliver({{"Subject: fourth", "", "4"}});
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return Log().find("the access token could not be refreshed (the token endpoint answered HTTP 503 "
                          "(temporarily_unavailable: Try again later.)); nothing fetched this time") != std::string::npos;
      },
      std::chrono::seconds(75)))
      << Log();
  tokens_.Control({{"mode", "normal"}});
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredMails("X-KORVANT-Received: from").size() == 4; },
                                 std::chrono::seconds(75)))
      << Log();
  EXPECT_TRUE(StoredMails(subject).empty());
  EXPECT_EQ(Log().find("is no longer valid"), std::string::npos) << Log();

  tokens_.Control({{"revoke", "1"}});
  server_->Deliver({{"Subject: fifth", "", "5"}});
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredMails(subject).size() == 1; }, std::chrono::seconds(75))) << Log();
  // The next pass, 30 s later, writes its line again but no second mail the same day.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const std::string log = Log();
        size_t count = 0;
        for (size_t at = log.find("is no longer valid"); at != std::string::npos;
             at = log.find("is no longer valid", at + 1))
          ++count;
        return count >= 2;
      },
      std::chrono::seconds(75)))
      << Log();
  EXPECT_EQ(StoredMails(subject).size(), 1u);
  EXPECT_NE(StoredMails(subject)[0].find("korvant account sign-in ID"), std::string::npos);
  EXPECT_EQ(server_->MessageCount(), 1);
  EXPECT_EQ(StoredMails("X-KORVANT-Received: from").size(), 4u);
  for (const char* password : {"method=PLAIN", "method=APOP"})
    EXPECT_EQ(server_->Log().find(password), std::string::npos);
  for (const OAuthGrant& grant : ReadTokenFile(tokenFile)) {
    for (const std::string& token : {grant.refreshToken, grant.accessToken, grants[0].accessToken})
      EXPECT_EQ(Log().find(token), std::string::npos);
  }
  EXPECT_EQ(Log().find("Unable to connect"), std::string::npos) << Log();

  // Signing in again, as the mail says, needs no provider options: the earlier sign-in's are kept.
  ::kill(static_cast<pid_t>(daemon_.processId()), SIGTERM);
  ASSERT_TRUE(daemon_.waitForFinished(20000));
  const std::optional<std::string> again = Tool({"account", "sign-in", "1"});
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("enter the code WDJB-MJHT"), std::string::npos) << *again;
  const std::vector<OAuthGrant> renewed = ReadTokenFile(tokenFile);
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_NE(renewed[0].refreshToken, grants[0].refreshToken);
  EXPECT_EQ(renewed[0].client, grants[0].client);

  // Removing the account removes its tokens.
  ASSERT_TRUE(Tool({"account", "remove", "1"}));
  EXPECT_TRUE(ReadTokenFile(tokenFile).empty());
}

}  // namespace
}  // namespace korvant
