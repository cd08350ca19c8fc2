// Hostile peers and hostile messages: name servers that never answer or answer garbage,
// an HTTP server that hangs or sends far too much, huge sender headers and thousands of
// recipients. Each must still end in a verdict, in bounded time, without a crash. The
// time bounds are generous on purpose: they catch a hang, not a slow machine.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "filter/address_checks.h"
#include "filter/spam_filter.h"
#include "network_test_support.h"

namespace korvant {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Dnsmasq;
using testing::GarbageNameServer;
using testing::OnlineFilter;
using testing::SilentNameServer;
using testing::TinyHttpServer;

// One relay with a literal address, one sender domain and one recipient domain, so the pipeline
// has exchanger look-ups and route checks to send to whatever name server a test supplies.
const std::string kMessage =
    "Received: from relay.sender.test ([192.0.2.30]) by mx.recipient.test\r\n"
    "From: Sales <sales@b.test>\r\n"
    "To: bob@recipient.test\r\n"
    "Subject: offer\r\n"
    "\r\n"
    "Hello Bob.\r\n";

// Holds the last text the filter handed to its Message callback and the wall time of Execute
// alone.
struct Outcome {
  std::string text;
  double seconds = 0;
};

Outcome RunPipeline(TSpamFilter& filter) {
  Outcome outcome;
  // Each call replaces the earlier text, so a test sees only the final report; the handicap hooks
  // give no judgement, so only the filter's own checks set the verdict.
  filter.Message = [&outcome](const std::string& text, SpamLevel) { outcome.text = text; };
  filter.Debug = [](const std::string&) {};
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  filter.Pipeline.erase(filter.Pipeline.begin());  // no safety copy
  // The clock starts after all hooks are set, so the seconds measure Execute and nothing else.
  const auto start = Clock::now();
  filter.Execute();
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return outcome;
}

// The header is sought after a CRLF, so it counts only as the start of a header line and never
// inside another line's value.
bool HasStatusLine(const std::string& text) { return text.find("\r\nX-KORVANT-Status: ") != std::string::npos; }

// A look-up that times out must not be read as "no exchanger": the report may not carry the
// missing-MX complaint.
TEST(HostilePeers, SilentNameServerIsNoEvidenceOfAMissingExchanger) {
  SilentNameServer silent;
  auto filter = OnlineFilter(kMessage, silent.Server());
  const Outcome outcome = RunPipeline(*filter);
  EXPECT_TRUE(HasStatusLine(outcome.text)) << outcome.text;
  EXPECT_EQ(outcome.text.find("Unable to find MX-record"), std::string::npos) << outcome.text;
  // Four look-ups (sender MX, recipient MX, relay name, one blacklist) of 2.5 s each.
  EXPECT_LT(outcome.seconds, 60);
}

// Each reply echoes the query and claims three answers, but the answer bytes are junk; neither a
// missing exchanger nor a route may be reported from them.
TEST(HostilePeers, GarbageAnswersAreNoAnswers) {
  GarbageNameServer garbage;
  auto filter = OnlineFilter(kMessage, garbage.Server());
  const Outcome outcome = RunPipeline(*filter);
  EXPECT_TRUE(HasStatusLine(outcome.text)) << outcome.text;
  EXPECT_EQ(outcome.text.find("Unable to find MX-record"), std::string::npos) << outcome.text;
  EXPECT_EQ(outcome.text.find("Route goes through"), std::string::npos);
  EXPECT_LT(outcome.seconds, 60);
}

// "On no list" is known only from answers; a silent list leaves a high index as it is.
TEST(HostilePeers, ASilentBlacklistDoesNotCutAHighIndex) {
  // Only CheckRoute runs, on a hand-set Received line and index, so the blacklist query is the
  // sole look-up that can change the index.
  SilentNameServer silent;
  auto filter = OnlineFilter({}, silent.Server());
  filter->ReceivedHeaders = {"from [192.0.2.30] by mx"};
  filter->SpamIndex = 3;
  filter->CheckRoute();
  EXPECT_NEAR(filter->SpamIndex, 3, 1e-9);
}

// Turns on the newsgroup search over an empty message and points it at the local server, so only
// CheckExternalBlacklist produces traffic.
std::unique_ptr<TSpamFilter> SearchingFilter(const std::string& host) {
  FilterSwitches switches;
  switches.EnableExternalGoogle = true;
  auto filter = std::make_unique<TSpamFilter>(std::string{}, switches);
  filter->Network.Offline = false;
  filter->Network.NewsSearchHost = host;
  return filter;
}

// The server takes the request head and never replies; with a 1.5 s time-out the search must give
// up well under 30 s, add nothing and send exactly one request.
TEST(HostilePeers, HangingSearchServerTimesOut) {
  TinyHttpServer server([](const std::string&) { return std::string(); }, /*hang=*/true);
  auto filter = SearchingFilter(server.Host());
  filter->Network.HttpTimeoutMs = 1500;
  const auto start = Clock::now();
  CheckExternalBlacklist(*filter, "bob@example.test");
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 30);
  EXPECT_EQ(filter->SpamIndex, 0);
  EXPECT_TRUE(filter->Indicators.empty());
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HostilePeers, OversizedSearchPageCountsAsFailure) {
  // Ten MiB of filler come before a result line that would otherwise read as three sightings
  // (0.9); the test expects no index and no indicator, as for a failed request.
  const std::string page = std::string(10 << 20, 'x') + "Results <B>1</B> - <B>3</B> of about <B>3</B>";
  TinyHttpServer server([&page](const std::string&) { return TinyHttpServer::Ok(page); });
  auto filter = SearchingFilter(server.Host());
  CheckExternalBlacklist(*filter, "bob@example.test");
  EXPECT_EQ(filter->SpamIndex, 0);
  EXPECT_TRUE(filter->Indicators.empty());
}

class HostileMessages : public ::testing::Test {
 protected:
  // Without the dnsmasq binary the fixture skips; if the server never opens its port, the ASSERT
  // stops the test before it runs.
  void SetUp() override {
    if (!Dnsmasq::Available()) GTEST_SKIP() << "needs " << testing::kDnsmasq;
    // The only record is an exchanger for recipient.test; every other .test name gets NXDOMAIN.
    server_ = std::make_unique<Dnsmasq>(std::vector<std::string>{"--mx-host=recipient.test,mx.recipient.test,10"});
    ASSERT_TRUE(server_->Running());
  }
  std::unique_ptr<Dnsmasq> server_;
};

TEST_F(HostileMessages, HugeSenderHeaders) {
  std::string dotted;
  for (int i = 0; i < 50000; ++i) dotted += "a.";
  // A 100000-character local part, a Reply-To domain of 50000 labels, and a Sender of 100000
  // blanks and 100000 '<'; the expected domains show the Sender line adds none.
  const std::string message = "From: " + std::string(100000, 'x') + "@example.test\r\n"
                              "Reply-To: x@" + dotted + "test\r\n"
                              "Sender: \"" + std::string(100000, ' ') + "\" <" + std::string(100000, '<') + ">\r\n"
                              "To: bob@recipient.test\r\n"
                              "Subject: big\r\n\r\nbody\r\n";
  auto filter = OnlineFilter(message, server_->Server());
  const Outcome outcome = RunPipeline(*filter);
  EXPECT_TRUE(HasStatusLine(outcome.text));
  EXPECT_FALSE(filter->ErrorFlag);
  EXPECT_EQ(filter->SenderDomains, (StringList{"example.test", dotted + "test"}));
  EXPECT_LT(outcome.seconds, 120);
}

TEST_F(HostileMessages, FiveThousandRecipients) {
  std::string to = "To: ";
  // 5000 addresses folded over continuation lines, user i at d(i mod 50), so exactly 50 distinct
  // recipient domains.
  for (int i = 0; i < 5000; ++i)
    to += (i > 0 ? ",\r\n\t" : "") + std::string("user") + std::to_string(i) + "@d" + std::to_string(i % 50) + ".test";
  const std::string message = "Received: from [192.0.2.30] by mx.recipient.test\r\n"
                              "From: sales@recipient.test\r\n" + to + "\r\n"
                              "Subject: user7 at d7 dot test\r\n\r\n"
                              "<a href=\"http://track.example/?u=user1%40d1.test\">x</a>\r\n";
  auto filter = OnlineFilter(message, server_->Server());
  const Outcome outcome = RunPipeline(*filter);
  EXPECT_TRUE(HasStatusLine(outcome.text));
  EXPECT_FALSE(filter->ErrorFlag);
  EXPECT_EQ(filter->RecipientDomains.size(), 50u);
  EXPECT_NE(outcome.text.find("Recipient \"user7@d7.test\" found on subject line"), std::string::npos);
  EXPECT_NE(outcome.text.find("Recipient \"user1@d1.test\" found from message"), std::string::npos);
  EXPECT_LT(outcome.seconds, 180);
}

}  // namespace
}  // namespace korvant
