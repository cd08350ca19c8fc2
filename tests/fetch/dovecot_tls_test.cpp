// The fetch thread against Dovecot with TLS (ssl = required): STLS on one port, TLS from the
// first byte on another, certificates from a throw-away authority made for the run.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "base/text.h"
#include "fetch/mail_fetcher_pop3.h"
#include "fetch/pop3_client.h"
#include "fetch_test_support.h"

namespace korvant {
namespace {

using testing::DovecotServer;
using testing::FetchRun;
using testing::Joined;
using testing::Occurrences;
using testing::TestCertificates;

// The password every report is checked against; it must never appear in one.
constexpr const char* kPassword = "wonderland";

// The fetch runs with the given security and a 60 s limit; the fetcher records into run.
FetchRun FetchOver(int port, const ConnectionSecurity& security) {
  FetchRun run;
  auto fetcher = testing::RecordingFetcher(port, run);
  fetcher->Password = kPassword;
  fetcher->Security = security;
  testing::RunToEnd(*fetcher, std::chrono::seconds(60));
  return run;
}

const std::vector<std::vector<std::string>> kThreeMessages = {
    {"From: a@example.test", "Subject: first", "", "one"},
    {"From: b@example.test", "Subject: second", "", "two"},
    {"From: c@example.test", "Subject: third", "", "three"},
};

// Paths to files of the test authority and certificates, which TestCertificates makes once per
// run.
std::string Certificate(const std::string& name) { return TestCertificates::Get().File(name); }

// A certificate name such as "loopback" selects loopback.pem and loopback.key.
DovecotServer::Options TlsServer(const std::string& certificate) {
  DovecotServer::Options options;
  options.tlsCertificate = Certificate(certificate + ".pem");
  options.tlsKey = Certificate(certificate + ".key");
  return options;
}

class DovecotTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DovecotServer::Available() || !TestCertificates::Available()) GTEST_SKIP() << "needs dovecot, openssl and root";
    // The certificates must have been generated before any server can use them.
    ASSERT_TRUE(TestCertificates::Get().Made());
  }
};

TEST_F(DovecotTls, FetchesOverTlsAndStartTlsWhenTheTestAuthorityIsTrusted) {
  DovecotServer server(TlsServer("loopback"));
  ASSERT_TRUE(server.Running());
  struct Row {
    const char* name;
    AccountSecurity mode;
    int port;
  };
  // The TLS row uses the pop3s port; the STARTTLS row uses the POP3 port.
  const Row rows[] = {
      {"tls", AccountSecurity::Tls, server.TlsPort()},
      {"starttls", AccountSecurity::StartTls, server.Port()},
  };
  for (const Row& row : rows) {
    // Messages are delivered again for each row because the previous row emptied the mailbox.
    server.Deliver(kThreeMessages);
    // The second member is false (invalid certificates are not allowed), and the list trusts only
    // ca.pem.
    const FetchRun run = FetchOver(row.port, {row.mode, false, {Certificate("ca.pem")}});
    EXPECT_TRUE(run.reports.empty()) << row.name << ": " << Joined(run.reports);
    ASSERT_EQ(run.handed.size(), 3u) << row.name;
    const char* subjects[] = {"Subject: first", "Subject: second", "Subject: third"};
    for (size_t i = 0; i < 3; ++i) {
      const StringList lines = SplitLines(run.handed[i]);
      EXPECT_EQ(lines.at(0), "X-KORVANT-Received: from 127.0.0.1") << row.name;
      EXPECT_EQ(lines.at(3), subjects[i]) << row.name;
    }
    EXPECT_EQ(server.MessageCount(), 0) << row.name;
  }
  // Dovecot marks a session inside TLS with "TLS" ("secured" alone means loopback); APOP
  // is still the first log-in command inside the channel.
  EXPECT_EQ(Occurrences(server.Log(), "method=APOP, rip=127.0.0.1, lip=127.0.0.1, mpid="), 2u) << server.Log();
  // There are two TLS sessions, one for each row.
  EXPECT_EQ(Occurrences(server.Log(), ", TLS, session="), 2u) << server.Log();
}

TEST_F(DovecotTls, AnUnverifiedServerGetsOneLineAndNeitherPasswordNorDeletion) {
  DovecotServer loopback(TlsServer("loopback"));
  DovecotServer popTest(TlsServer("poptest"));
  DovecotServer plain;
  // There are three servers: one with a certificate for loopback, one with a certificate for
  // pop.test, and one with no TLS at all.
  for (DovecotServer* server : {&loopback, &popTest, &plain}) {
    ASSERT_TRUE(server->Running());
    server->Deliver(kThreeMessages);
  }
  const std::string untrusted = "EPop3CertificateError: The issuer certificate of a locally looked up certificate "
                                "could not be found";
  const std::string wrongName = "EPop3CertificateError: The host name did not match any of the valid hosts for "
                                "this certificate";
  struct Row {
    const char* name;
    const DovecotServer* server;
    AccountSecurity mode;
    bool pop3Port;  // the server's POP3 port (STLS); false: its pop3s port
    std::vector<std::string> extraCa;
    std::string reason;  // the report's text in brackets begins so
  };
  // The rows cover an untrusted issuer, a wrong host name, and two cases with no TLS on the
  // server. For "tls at a server without TLS", pop3Port is true, so the TLS handshake meets the
  // plain POP3 greeting.
  const Row rows[] = {
      {"no authority trusted, tls", &loopback, AccountSecurity::Tls, false, {}, untrusted},
      {"no authority trusted, starttls", &loopback, AccountSecurity::StartTls, true, {}, untrusted},
      {"another authority trusted", &loopback, AccountSecurity::Tls, false, {Certificate("other-ca.pem")}, untrusted},
      {"certificate for pop.test, tls", &popTest, AccountSecurity::Tls, false, {Certificate("ca.pem")}, wrongName},
      {"certificate for pop.test, starttls", &popTest, AccountSecurity::StartTls, true, {Certificate("ca.pem")},
       wrongName},
      {"starttls at a server without TLS", &plain, AccountSecurity::StartTls, true, {Certificate("ca.pem")},
       "EPop3StartTlsRefused: The server does not offer STLS: -ERR TLS support isn't enabled."},
      {"tls at a server without TLS", &plain, AccountSecurity::Tls, true, {Certificate("ca.pem")},
       "EPop3TlsError: TLS negotiation failed: "},
  };
  for (const Row& row : rows) {
    const int port = row.pop3Port ? row.server->Port() : row.server->TlsPort();
    const FetchRun run = FetchOver(port, {row.mode, false, row.extraCa});
    ASSERT_EQ(run.reports.size(), 1u) << row.name << ": " << Joined(run.reports);
    const std::string start = "No trusted secure connection to host 127.0.0.1 on port " + std::to_string(port) +
                              ", not logging in !!! (" + row.reason;
    EXPECT_TRUE(run.reports[0].starts_with(start)) << row.name << ": " << run.reports[0];
    // Even a refused connection must not leak the password into the report.
    EXPECT_EQ(run.reports[0].find(kPassword), std::string::npos) << row.name;
    EXPECT_TRUE(run.handed.empty()) << row.name;
    // Nothing was deleted: all three messages remain.
    EXPECT_EQ(row.server->MessageCount(), 3) << row.name;
  }
  // The name in the certificate is part of the reason.
  const FetchRun named = FetchOver(popTest.TlsPort(), {AccountSecurity::Tls, false, {Certificate("ca.pem")}});
  ASSERT_EQ(named.reports.size(), 1u);
  // The reason quotes the certificate's name and the issuer of the test authority.
  EXPECT_NE(named.reports[0].find("[certificate for pop.test, issued by \"KORVANT Test CA\"]"), std::string::npos)
      << named.reports[0];
  for (const DovecotServer* server : {&loopback, &popTest, &plain}) {
    // No server saw a log-in or a failed AUTH, which shows that no credentials were sent at all.
    EXPECT_EQ(server->Log().find("Login: "), std::string::npos) << server->Log();
    EXPECT_EQ(server->Log().find("auth failed"), std::string::npos) << server->Log();
  }
}

TEST_F(DovecotTls, AnAccountThatAllowsInvalidCertificatesFetchesAndReportsWhatWasOverlooked) {
  struct Row {
    const char* name;
    std::string certificate;
    AccountSecurity mode;
    std::vector<std::string> extraCa;
    std::string overlooked;
  };
  const Row rows[] = {
      {"untrusted authority, tls", "loopback", AccountSecurity::Tls, {},
       "The issuer certificate of a locally looked up certificate could not be found"},
      {"certificate for pop.test, starttls", "poptest", AccountSecurity::StartTls, {Certificate("ca.pem")},
       "The host name did not match any of the valid hosts for this certificate"},
  };
  for (const Row& row : rows) {
    DovecotServer server(TlsServer(row.certificate));
    ASSERT_TRUE(server.Running()) << row.name;
    server.Deliver(kThreeMessages);
    const int port = row.mode == AccountSecurity::Tls ? server.TlsPort() : server.Port();
    // Allowing invalid certificates lets the fetch and the deletion go ahead, with exactly one
    // line naming what was overlooked.
    const FetchRun run = FetchOver(port, {row.mode, true, row.extraCa});
    EXPECT_EQ(run.handed.size(), 3u) << row.name;
    EXPECT_EQ(server.MessageCount(), 0) << row.name;
    ASSERT_EQ(run.reports.size(), 1u) << row.name << ": " << Joined(run.reports);
    const std::string start = "Certificate of host 127.0.0.1 on port " + std::to_string(port) +
                              " accepted although it failed verification, as the account allows: " + row.overlooked;
    EXPECT_TRUE(run.reports[0].starts_with(start)) << row.name << ": " << run.reports[0];
  }
}

TEST_F(DovecotTls, AnUnreadableExtraAuthorityFileIsReportedAndTheOthersStillCount) {
  DovecotServer server(TlsServer("loopback"));
  ASSERT_TRUE(server.Running());
  server.Deliver(kThreeMessages);
  const FetchRun run =
      FetchOver(server.TlsPort(), {AccountSecurity::Tls, false, {"/nonexistent/ca.pem", Certificate("ca.pem")}});
  EXPECT_EQ(run.reports, std::vector<std::string>{
                             "Extra CA file /nonexistent/ca.pem cannot be read; it adds no trusted authority."});
  EXPECT_EQ(run.handed.size(), 3u);
}

// Calls LoadCaCertificates directly, with no server involved.
TEST(CaCertificateFiles, EachFileAddsItsCertificatesOrOneProblemLine) {
  if (!TestCertificates::Available()) GTEST_SKIP() << "needs openssl";
  ASSERT_TRUE(TestCertificates::Get().Made());
  testing::TempDir scratch("korvant-ca-");
  const std::string notPem = (scratch.Path() / "notes.txt").string();
  // A readable file that holds no PEM block.
  std::ofstream(notPem) << "not a certificate\n";
  struct Row {
    const char* name;
    std::vector<std::string> files;
    qsizetype certificates;
    std::vector<std::string> problems;
  };
  const Row rows[] = {
      {"one authority", {Certificate("ca.pem")}, 1, {}},
      {"two files", {Certificate("ca.pem"), Certificate("other-ca.pem")}, 2, {}},
      {"missing file", {"/nonexistent/ca.pem"}, 0,
       {"Extra CA file /nonexistent/ca.pem cannot be read; it adds no trusted authority."}},
      {"no certificate inside", {notPem}, 0,
       {"Extra CA file " + notPem + " holds no PEM certificate; it adds no trusted authority."}},
      {"nothing configured", {}, 0, {}},
  };
  for (const Row& row : rows) {
    // Each listed file adds its certificates or exactly one problem line; the rows check the
    // totals.
    const CaCertificates loaded = LoadCaCertificates(row.files);
    EXPECT_EQ(loaded.certificates.size(), row.certificates) << row.name;
    EXPECT_EQ(loaded.problems, row.problems) << row.name;
  }
}

}  // namespace
}  // namespace korvant
