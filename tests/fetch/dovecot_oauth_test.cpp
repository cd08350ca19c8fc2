// The fetch thread's OAuth log-in against Dovecot, whose oauth2 password database asks the
// local token server whether a token is valid: XOAUTH2 and OAUTHBEARER inside TLS, refreshing
// tokens, and a sign-in the provider revoked.
#include <gtest/gtest.h>

#include <memory>

#include "fetch/mail_fetcher_pop3.h"
#include "fetch/oauth_client.h"
#include "fetch_test_support.h"
#include "oauth_test_support.h"
#include "store/oauth_token_file.h"

namespace korvant {
namespace {

using testing::DovecotServer;
using testing::FetchRun;
using testing::Joined;
using testing::Occurrences;
using testing::OAuthTokenServer;
using testing::TestCertificates;

// Each inner vector is one message as lines: headers, a blank line, then the body.
const std::vector<std::vector<std::string>> kThreeMessages = {
    {"Subject: first", "", "one"}, {"Subject: second", "", "two"}, {"Subject: third", "", "three"}};

// Each test gets its own token server (checked running in SetUp) and a temporary folder whose
// token file SignIn writes and the fetcher reads and updates.
class DovecotOAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DovecotServer::Available() || !OAuthTokenServer::Available())
      GTEST_SKIP() << "needs dovecot, python3, openssl and root";
    ASSERT_TRUE(tokens_.Running());
  }

  // Each Dovecot serves the loopback certificate and checks tokens through the token server's
  // introspection URL. The mechanisms string limits which OAuth mechanisms it offers, e.g.
  // "xoauth2" alone. EXPECT is used rather than ASSERT because the function returns a value, so
  // the test goes on even with a server that did not start.
  std::unique_ptr<DovecotServer> StartDovecot(const std::string& mechanisms) {
    DovecotServer::Options options;
    options.tlsCertificate = TestCertificates::Get().File("loopback.pem");
    options.tlsKey = TestCertificates::Get().File("loopback.key");
    options.oauth2Url = tokens_.IntrospectionUrl();
    options.oauth2Mechanisms = mechanisms;
    auto server = std::make_unique<DovecotServer>(options);
    EXPECT_TRUE(server->Running());
    return server;
  }

  // Signs alice in through the device flow, as `korvant account add --oauth` does.
  OAuthGrant SignIn() {
    // Runs the device flow against the token server; the callback passed to WaitForDeviceToken
    // ignores each polling interval it is given.
    const auto device = StartDeviceAuthorization(tokens_.Client(), tokens_.Http());
    EXPECT_TRUE(std::holds_alternative<DeviceAuthorization>(device));
    const TokenResult granted = WaitForDeviceToken(tokens_.Client(), std::get<DeviceAuthorization>(device),
                                                   tokens_.Http(), [](std::chrono::seconds) {});
    EXPECT_EQ(granted.outcome, TokenOutcome::Granted) << granted.message;
    // Stored without a port, as sign-ins were before ports were kept: it serves both of the
    // server's ports.
    OAuthGrant grant = GrantOf({"alice", "127.0.0.1", ""}, tokens_.Client(), granted, UnixNow());
    // Overwrites the token file with this single grant, so calling SignIn again replaces any
    // earlier grant.
    WriteTokenFile(TokenFile(), {grant});
    return grant;
  }

  std::string TokenFile() const { return (dir_.Path() / kTokenFileName).string(); }

  // Builds a recording fetcher for an OAuth2 account that trusts the test authority, with false in
  // the second member. Notices the fetcher raises go to run.notices, and the whole run is limited
  // to 90 s.
  FetchRun Fetch(int port, AccountSecurity mode) {
    FetchRun run;
    auto fetcher = testing::RecordingFetcher(port, run);
    fetcher->Security = {mode, false, {TestCertificates::Get().File("ca.pem")}, AccountAuth::OAuth2};
    fetcher->TokenFile = TokenFile();
    fetcher->SignInNotice = [&run](const std::string& reason) { run.notices.push_back(reason); };
    testing::RunToEnd(*fetcher, std::chrono::seconds(90));
    return run;
  }

  // Counts refresh-token grants the token endpoint has seen. The request list only grows during a
  // test, so tests that need a per-step count compare a before and after value.
  size_t Refreshes() const {
    size_t count = 0;
    for (const std::string& request : tokens_.Requests()) count += request == "/token refresh_token";
    return count;
  }

  OAuthTokenServer tokens_;
  testing::TempDir dir_{"korvant-oauth-"};
};

TEST_F(DovecotOAuth, FetchesOverTlsAndStartTlsWithTheMechanismTheServerOffers) {
  struct Row {
    const char* name;
    std::string offered;
    AccountSecurity mode;
    std::string method;
  };
  const Row rows[] = {
      {"both offered, tls", "xoauth2 oauthbearer", AccountSecurity::Tls, "method=OAUTHBEARER"},
      {"only xoauth2, starttls", "xoauth2", AccountSecurity::StartTls, "method=XOAUTH2"},
  };
  // One sign-in serves both rows; each new Dovecot asks the same token server, so the stored
  // access token stays valid across rows.
  SignIn();
  for (const Row& row : rows) {
    const auto server = StartDovecot(row.offered);
    server->Deliver(kThreeMessages);
    // TLS mode connects to the pop3s port, while STARTTLS connects to the plain POP3 port and
    // upgrades there.
    const int port = row.mode == AccountSecurity::Tls ? server->TlsPort() : server->Port();
    const FetchRun run = Fetch(port, row.mode);
    EXPECT_TRUE(run.reports.empty()) << row.name << ": " << Joined(run.reports);
    EXPECT_EQ(run.handed.size(), 3u) << row.name;
    EXPECT_EQ(server->MessageCount(), 0) << row.name;
    EXPECT_EQ(Occurrences(server->Log(), "Login: user=<alice>, " + row.method), 1u) << row.name << server->Log();
    // Exactly one TLS-marked session per server shows that STARTTLS also upgraded before the
    // log-in.
    EXPECT_EQ(Occurrences(server->Log(), ", TLS, session="), 1u) << row.name << server->Log();
  }
  EXPECT_EQ(Refreshes(), 0u);  // the stored access token was still valid
}

TEST_F(DovecotOAuth, AnAccessTokenIsRefreshedBeforeItExpiresAndOnceAfterTheServerRefusedIt) {
  const auto server = StartDovecot("xoauth2 oauthbearer");
  struct Row {
    const char* name;
    bool expiredInFile;    // the file says it expires now: refreshed before the log-in
    bool refusedByServer;  // the server no longer takes it: refreshed after the refused AUTH
    size_t failedAuths;
  };
  const Row rows[] = {
      {"expiring", true, false, 0},
      {"refused", false, true, 1},
  };
  for (const Row& row : rows) {
    OAuthGrant grant = SignIn();
    // An expiry 30 s away counts as expiring, so the fetcher refreshes before sending AUTH and the
    // server sees no failed log-in.
    if (row.expiredInFile) grant.accessExpires = UnixNow() + 30;
    WriteTokenFile(TokenFile(), {grant});
    // The token server stops accepting the current access token. The first AUTH fails, the fetcher
    // refreshes once and retries, which matches failedAuths = 1.
    if (row.refusedByServer) tokens_.Control({{"expire_access", "1"}});
    const size_t refreshesBefore = Refreshes();
    server->Deliver(kThreeMessages);
    // A log snapshot, so that only this row's lines are counted through substr below.
    const std::string logBefore = server->Log();
    const FetchRun run = Fetch(server->TlsPort(), AccountSecurity::Tls);
    EXPECT_TRUE(run.reports.empty()) << row.name << ": " << Joined(run.reports);
    EXPECT_EQ(run.handed.size(), 3u) << row.name;
    EXPECT_EQ(server->MessageCount(), 0) << row.name;
    EXPECT_EQ(Refreshes() - refreshesBefore, 1u) << row.name;
    const std::string log = server->Log().substr(logBefore.size());
    EXPECT_EQ(Occurrences(log, "auth failed"), row.failedAuths) << row.name << log;
    const std::vector<OAuthGrant> stored = ReadTokenFile(TokenFile());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].accessToken, grant.accessToken) << row.name;
    EXPECT_EQ(stored[0].refreshToken, grant.refreshToken) << row.name;  // the endpoint kept it
    // A lifetime of more than 3000 s shows that the endpoint's fresh expiry was stored, not the 30
    // s one written above.
    EXPECT_GT(stored[0].accessExpires, UnixNow() + 3000) << row.name;
  }
}

TEST_F(DovecotOAuth, ARevokedSignInIsOneLinePerPassANoticeOnceADayAndNoPasswordNorDeletion) {
  const auto server = StartDovecot("xoauth2 oauthbearer");
  server->Deliver(kThreeMessages);
  SignIn();
  // With the sign-in revoked, both the access token and the refresh token are refused.
  tokens_.Control({{"revoke", "1"}});  // the stored access token is refused too
  const std::string line = "OAuth sign-in of alice at host 127.0.0.1 on port " + std::to_string(server->TlsPort()) +
                           " is no longer valid, the token endpoint refused the refresh token (invalid_grant: The "
                           "refresh token was revoked.); sign in again (korvant account sign-in ID, or Sign in in "
                           "the account editor)";
  // Each pass builds a new fetcher on the same token file. Only the first pass raises a notice,
  // while both passes write the same report line.
  for (int pass = 1; pass <= 2; ++pass) {
    const FetchRun run = Fetch(server->TlsPort(), AccountSecurity::Tls);
    EXPECT_EQ(run.reports, std::vector<std::string>{line}) << "pass " << pass;
    EXPECT_TRUE(run.handed.empty());
    EXPECT_EQ(run.notices.size(), pass == 1 ? 1u : 0u) << "pass " << pass;
  }
  EXPECT_EQ(server->MessageCount(), 3);
  const std::string log = server->Log();
  EXPECT_EQ(Occurrences(log, "auth failed"), 2u) << log;  // one refused AUTH per pass
  // No password mechanism was tried and no log-in succeeded.
  for (const char* password : {"method=PLAIN", "method=APOP", "Login: "})
    EXPECT_EQ(log.find(password), std::string::npos) << log;
}

TEST_F(DovecotOAuth, ARefusedLogInIsOneLineWithTheServersReplyAndItsErrorChallenge) {
  const auto server = StartDovecot("xoauth2");
  server->Deliver(kThreeMessages);
  SignIn();
  tokens_.Control({{"refuse_access", "1"}});  // tokens refresh, but the server takes none
  const FetchRun run = Fetch(server->TlsPort(), AccountSecurity::Tls);
  ASSERT_EQ(run.reports.size(), 1u) << Joined(run.reports);
  // The report names the mechanism and starts with the server's -ERR reply. The check at 489 looks
  // for the JSON error challenge, which holds a "status" field.
  const std::string start = "OAuth log-in (XOAUTH2) to host 127.0.0.1 on port " + std::to_string(server->TlsPort()) +
                            " refused !!! (EPop3AuthRefused: -ERR ";
  EXPECT_TRUE(run.reports[0].starts_with(start)) << run.reports[0];
  EXPECT_NE(run.reports[0].find("({\"status\":"), std::string::npos) << run.reports[0];
  EXPECT_TRUE(run.handed.empty());
  EXPECT_TRUE(run.notices.empty());
  // A single refresh shows that after the refused AUTH the fetcher refreshed once, was refused
  // again, and then stopped.
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_EQ(server->MessageCount(), 3);
  const std::vector<OAuthGrant> stored = ReadTokenFile(TokenFile());
  ASSERT_EQ(stored.size(), 1u);
  // The access token in use never appears in the report.
  EXPECT_EQ(run.reports[0].find(stored[0].accessToken), std::string::npos);
}

TEST_F(DovecotOAuth, WithoutTlsOrWithoutASignInNothingIsSent) {
  const auto server = StartDovecot("xoauth2 oauthbearer");
  server->Deliver(kThreeMessages);
  const std::string port = std::to_string(server->Port());
  // No SignIn has run yet, so there is no grant for alice and the fetch stops before any log-in.
  const FetchRun unsigned_ = Fetch(server->Port(), AccountSecurity::StartTls);
  EXPECT_EQ(unsigned_.reports,
            std::vector<std::string>{"OAuth account alice at host 127.0.0.1 on port " + port +
                                     " is not signed in; sign in with korvant account sign-in ID, or Sign in in the "
                                     "account editor"});
  SignIn();
  // Now signed in, a plain account is still refused before any OAuth command is sent.
  const FetchRun plain = Fetch(server->Port(), AccountSecurity::Plain);
  EXPECT_EQ(plain.reports,
            std::vector<std::string>{"OAuth log-in to host 127.0.0.1 on port " + port +
                                     " needs TLS, but the account is plain; not logging in (korvant account edit ... "
                                     "--security tls)"});
  // A certificate that fails verification is never overlooked for a token, whatever the
  // account allows (here the test authority is not trusted).
  FetchRun untrusted;
  auto fetcher = testing::RecordingFetcher(server->TlsPort(), untrusted);
  // The second member is true (the account allows invalid certificates), and no extra authority is
  // listed, so the test CA is untrusted.
  fetcher->Security = {AccountSecurity::Tls, true, {}, AccountAuth::OAuth2};
  fetcher->TokenFile = TokenFile();
  testing::RunToEnd(*fetcher, std::chrono::seconds(90));
  ASSERT_EQ(untrusted.reports.size(), 1u) << Joined(untrusted.reports);
  EXPECT_NE(untrusted.reports[0].find("not logging in !!! (EPop3SecurityError: An OAuth token never travels over a "
                                      "connection whose certificate failed verification ("),
            std::string::npos)
      << untrusted.reports[0];
  EXPECT_TRUE(untrusted.handed.empty());
  EXPECT_EQ(server->MessageCount(), 3);
  EXPECT_EQ(server->Log().find("method="), std::string::npos) << server->Log();  // no log-in attempt at all
}

}  // namespace
}  // namespace korvant
