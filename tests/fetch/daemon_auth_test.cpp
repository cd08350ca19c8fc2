// End to end: an account that trusts its provider's Authentication-Results, a whitelisted
// address, learning on, and five messages fetched from a real Dovecot mailbox. Only the From
// the trusted header authenticates is whitelisted or learned from as ham; mail without
// results is judged as always.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../filter/network_test_support.h"
#include "daemon_test_support.h"
#include "fetch_test_support.h"
#include "learn/learner.h"
#include "store/settings.h"

namespace korvant {
namespace {

using testing::DovecotServer;
using testing::FirstPassWithin;

constexpr const char* kTrustedId = "mx.provider.example";

class DaemonAuthentication : public testing::DaemonFixture {
 protected:
  DaemonAuthentication() : DaemonFixture("korvant-daemon-auth-") {}

  void SetUp() override {
    if (!DovecotServer::Available()) GTEST_SKIP() << "needs dovecot and root";
    if (!testing::Dnsmasq::Available()) GTEST_SKIP() << "needs dnsmasq";
    ASSERT_TRUE(server_.Running());
    ASSERT_TRUE(dns_.Running());
    Settings settings = LocalDaemonSettings();
    settings.DnsServers = dns_.Server();
    settings.Accounts = {Account{"127.0.0.1", std::to_string(server_.Port()), "alice", "wonderland", 30}};
    settings.EnableInternalWhitelist = true;
    settings.InternalWhitelist = {R"(friend@bank\.example)"};
    for (LevelChoice& level : settings.Levels) level = {FilterAction::Deliver, false, "%s"};  // all to MAIL/
    settings.EnableBayesianFilter.checked = true;  // AutoLearn is on by default
    SaveDaemonSettings(settings);
  }

  // The stored message whose subject is `subject`.
  std::string Stored(const std::string& subject) const {
    for (const std::string& text : StoredMails("Subject: " + subject + "\r\n")) return text;
    return {};
  }

  DovecotServer server_;
  // Every sender domain has a mail exchanger: the rules see nothing wrong with these
  // messages, so only the authentication results can keep one from being learned as ham.
  testing::Dnsmasq dns_{{"--mx-host=bank.example,mx.bank.example,10", "--mx-host=shop.example,mx.shop.example,10",
                         "--mx-host=plain.example,mx.plain.example,10"}};
};

std::vector<std::string> Mail(const std::string& subject, std::vector<std::string> headers) {
  headers.push_back("Subject: " + subject);
  headers.push_back("Message-ID: <" + subject + "@bank.example>");
  headers.push_back("");
  // Plain English no rule matches (an index of 0).
  headers.push_back("Hello, here are the notes from the meeting we had today. We agreed that the team will finish the "
                    "report by Friday.");
  return headers;
}

TEST_F(DaemonAuthentication, OnlyTheAuthenticatedFromIsWhitelisted) {
  const std::string trusted = std::string("Authentication-Results: ") + kTrustedId + ";";
  server_.Deliver({
      Mail("forged", {trusted, "  dkim=fail header.d=bank.example;", "  dmarc=fail (p=REJECT sp=REJECT dis=NONE) header.from=bank.example",
                      "From: Friend <friend@bank.example>"}),
      Mail("genuine", {trusted + " dkim=pass header.i=@bank.example; dmarc=pass (p=REJECT) header.from=bank.example",
                       "From: Friend <friend@bank.example>"}),
      Mail("through-reply-to", {trusted + " dmarc=pass header.from=shop.example", "From: news@shop.example",
                                "Reply-To: friend@bank.example"}),
      Mail("no-results", {"From: Friend <friend@bank.example>"}),
      Mail("unauthenticated-clean", {trusted + " dmarc=none header.from=plain.example", "From: someone@plain.example"}),
  });
  const testing::ToolResult trust = Tool({"account", "edit", "1", "--trust-authserv", kTrustedId});
  ASSERT_EQ(trust.status, 0) << trust.err;
  StartDaemon();
  const auto limit = FirstPassWithin() + std::chrono::seconds(30 + 45);
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredMails().size() == 5 && server_.MessageCount() == 0; }, limit))
      << "stored " << StoredMails().size() << "\n" << Log();

  const std::string forged = Stored("forged");
  EXPECT_EQ(forged.find("(WHITELISTED)"), std::string::npos) << forged;
  EXPECT_TRUE(forged.find("X-KORVANT-Status: THIS MESSAGE IS MOST LIKELY SPAM") != std::string::npos ||
              forged.find("X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM") != std::string::npos)
      << forged;
  EXPECT_NE(forged.find("X-KORVANT-Indicator: Whitelist not applied to \"friend@bank.example\": From not authenticated, "
                        "dmarc=fail (p=reject)"),
            std::string::npos)
      << forged;
  EXPECT_NE(forged.find("X-KORVANT-Indicator: Sender domain \"bank.example\" fails DMARC and asks to reject such mail"),
            std::string::npos)
      << forged;

  EXPECT_NE(Stored("genuine").find("X-KORVANT-Status: THIS MESSAGE IS NOT SPAM (WHITELISTED)"), std::string::npos)
      << Stored("genuine");
  EXPECT_EQ(Stored("through-reply-to").find("(WHITELISTED)"), std::string::npos) << Stored("through-reply-to");
  EXPECT_NE(Stored("no-results").find("X-KORVANT-Status: THIS MESSAGE IS NOT SPAM (WHITELISTED)"), std::string::npos)
      << Stored("no-results");

  EXPECT_NE(Stored("unauthenticated-clean").find("X-KORVANT-Status: THIS MESSAGE IS NOT SPAM"), std::string::npos)
      << Stored("unauthenticated-clean");

  // Nothing is learned as ham by itself: the learner has learned nothing yet and is silent,
  // and the rules' index alone never teaches (not even with an authenticated From).
  const std::string database = dir_.Folder() + std::string(kLearningDatabaseName);
  uint32_t ham = 0;
  // Learning follows the filing: any ham would be the fault, so give it a few seconds.
  testing::WaitUntil([&] { return (ham = Learner(database).Totals().hamMessages) > 0; }, std::chrono::seconds(5));
  EXPECT_EQ(ham, 0u) << Log();

  // The running daemon answers what its provider wrote at the top of them.
  const testing::ToolResult ids = Tool({"account", "auth-ids", "1"});
  EXPECT_EQ(ids.status, 0) << ids.err;
  EXPECT_NE(ids.out.find("  4\tmx.provider.example\n"), std::string::npos) << ids.out;
  EXPECT_NE(ids.out.find("  1\t(no result header)\n"), std::string::npos) << ids.out;
  EXPECT_NE(ids.out.find("Trusted now: mx.provider.example\n"), std::string::npos) << ids.out;
}

}  // namespace
}  // namespace korvant
