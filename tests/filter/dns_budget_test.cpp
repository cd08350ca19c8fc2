// One message's DNS look-ups: each name asked once, a capped walk over parent domains,
// one time budget for the whole message, the system's name servers with the same
// time-out as configured ones, and unusable DNS options giving way to the defaults.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>

#include "filter/dns_lookup.h"
#include "filter/network_options.h"
#include "filter/spam_filter.h"
#include "network_test_support.h"

namespace korvant {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Dnsmasq;
using testing::SilentNameServer;

// The timing checks add this per-query time-out to the budget. A query started just before the
// budget runs out can take its full time-out.
constexpr double kQueryTimeoutSeconds = 2.5;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "l1.l2. ... .lN." in front of a domain.
std::string Labels(const std::string& prefix, int count) {
  std::string labels;
  // Labels("l", 3) gives "l1.l2.l3.", with a trailing dot so the caller can append the domain
  // directly.
  for (int i = 1; i <= count; ++i) labels += prefix + std::to_string(i) + ".";
  return labels;
}

// Wraps testing::OnlineFilter with the Spamhaus zone set to sh.test, Message and Handicap
// callbacks that do nothing, and Debug lines pushed into the caller's vector. debug is captured by
// reference, so it must outlive the returned filter.
std::unique_ptr<TSpamFilter> OnlineFilter(const std::string& message, const std::string& dnsServers,
                                          std::vector<std::string>& debug) {
  auto filter = testing::OnlineFilter(message, dnsServers);
  filter->Network.Zones.Spamhaus = "sh.test";
  filter->Message = [](const std::string&, SpamLevel) {};
  filter->Debug = [&debug](const std::string& line) { debug.push_back(line); };
  filter->HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter->HandicapTeach = [](const std::string&, SpamLevel) {};
  // Erases whichever step is first, so this depends on the pipeline's order.
  filter->Pipeline.erase(filter->Pipeline.begin());  // no safety copy
  return filter;
}

int CountOf(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  // Counts lines that contain part at least once; the bool adds 0 or 1 per line.
  for (const auto& line : lines) n += line.find(part) != std::string::npos;
  return n;
}

// From, Sender and Reply-To each carry a 20-label domain under evil.test. The server never
// answers, so only the message's DNS budget bounds how long the walk over parents takes.
TEST(DnsBudget, ThreeMadeUpSenderChainsAgainstASilentServerEndWithinTheBudget) {
  SilentNameServer silent;
  std::string message = "Received: from relay.sender.test ([192.0.2.30]) by mx.recipient.test\r\n";
  for (const char* header : {"From", "Sender", "Reply-To"})
    message += std::string(header) + ": x@" + Labels(std::string(1, header[0]), 20) + "evil.test\r\n";
  message += "To: bob@recipient.test\r\nSubject: hi\r\n\r\nbody\r\n";
  std::vector<std::string> debug;
  auto filter = OnlineFilter(message, silent.Server(), debug);
  filter->Network.DnsBudgetMs = 4000;
  std::string handed;
  filter->Message = [&handed](const std::string& text, SpamLevel) { handed = text; };
  const auto start = Clock::now();
  filter->Execute();
  const double seconds = SecondsSince(start);
  // The budget of 4 s, plus at most one query already in flight when the budget ends.
  EXPECT_LT(seconds, 4 + kQueryTimeoutSeconds);
  EXPECT_FALSE(filter->ErrorFlag);
  // Each notice appears once per message, not once per look-up that hit the spent budget.
  EXPECT_EQ(CountOf(debug, "DNS time budget of 4 s used up for this message"), 1) << ::testing::PrintToString(debug);
  EXPECT_EQ(CountOf(debug, "DNS look-ups failed for this message"), 1) << ::testing::PrintToString(debug);
  // A look-up that got no answer, silent server or spent budget, is no evidence of a missing exchanger.
  EXPECT_EQ(handed.find("Unable to find MX-record"), std::string::npos) << handed;
}

TEST(DnsBudget, ABudgetNotReachedChangesNothing) {
  MessageDns dns;
  // Start returns the deadline of the budget, so 20000 ms puts it more than 19 s ahead.
  const auto latest = dns.Start(20000);
  ASSERT_TRUE(latest.has_value());
  EXPECT_GT(*latest, Clock::now() + std::chrono::seconds(19));
  dns.Stop();
  // After Stop, the same MessageDns can start a new message's budget.
  EXPECT_TRUE(dns.Start(20000).has_value());
  dns.Stop();
  EXPECT_TRUE(dns.Start(0).has_value()) << "0 is no limit";
  EXPECT_TRUE(dns.TakeExhaustedNotice());
  // Taking the notice clears it, so a second take reports false.
  EXPECT_FALSE(dns.TakeExhaustedNotice());
}

// For "a.b.c.d.e.example.com", the list is the name itself, then b.c.d.e.example.com is passed
// over and the walk resumes at c.d.e.example.com, three labels above example.com. Case is kept as
// given, and single-label or empty names give no candidates.
TEST(MailExchangerCandidates, TheDomainThenParentsUpToThreeLabelsBelowTheRegistrableDomain) {
  const struct {
    std::string domain;
    std::vector<std::string> names;
  } rows[] = {
      {"example.com", {"example.com"}},
      {"Mail.Example.COM", {"Mail.Example.COM", "Example.COM"}},
      {"a.b.c.d.e.example.com", {"a.b.c.d.e.example.com", "c.d.e.example.com", "d.e.example.com", "e.example.com", "example.com"}},
      {"x.a.b.c.example.co.uk", {"x.a.b.c.example.co.uk", "a.b.c.example.co.uk", "b.c.example.co.uk", "c.example.co.uk",
                                 "example.co.uk", "co.uk"}},
      {"localhost", {}},
      {"", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(MailExchangerCandidates(row.domain), row.names) << row.domain;
}

class MessageDnsServer : public ::testing::Test {
 protected:
  // dnsmasq answers an MX for recipient.test and A records for its exchanger and the relay. Tests
  // are skipped when dnsmasq is not installed.
  void SetUp() override {
    if (!Dnsmasq::Available()) GTEST_SKIP() << "needs " << testing::kDnsmasq;
    server_ = std::make_unique<Dnsmasq>(std::vector<std::string>{
        "--mx-host=recipient.test,mx.recipient.test,10", "--host-record=mx.recipient.test,192.0.2.20",
        "--host-record=relay.sender.test,192.0.2.30"});
    ASSERT_TRUE(server_->Running()) << server_->Log();
  }

  // How often each name was asked, by query type ("query[MX] name").
  std::map<std::string, int> Queries() const {
    std::map<std::string, int> asked;
    // Static, so the pattern is compiled once. It picks the type and name out of each logged
    // query, giving keys such as "MX recipient.test".
    static const std::regex query(R"(query\[(\w+)\] (\S+) from)");
    const std::string log = server_->Log();
    for (std::sregex_iterator it(log.begin(), log.end(), query), end; it != end; ++it)
      ++asked[(*it)[1].str() + " " + (*it)[2].str()];
    return asked;
  }

  std::unique_ptr<Dnsmasq> server_;
};

// The 15 From domains share the parents mid.chain.nomx.test, chain.nomx.test and nomx.test. Each
// name being asked exactly once shows the answers are shared across the message.
TEST_F(MessageDnsServer, FifteenSendersUnderOneParentChainAskEachNameOnce) {
  std::string message =
      "Received: from relay.sender.test (relay.sender.test [192.0.2.30]) by mx.recipient.test\r\n"
      "Received: from relay.sender.test (relay.sender.test [192.0.2.30]) by relay.sender.test\r\n";
  for (int i = 1; i <= 15; ++i) message += "From: u" + std::to_string(i) + "@s" + std::to_string(i) + ".mid.chain.nomx.test\r\n";
  message += "To: bob@recipient.test, carol@recipient.test\r\nSubject: hi\r\n\r\nbody\r\n";
  std::vector<std::string> debug;
  auto filter = OnlineFilter(message, server_->Server(), debug);
  filter->Execute();
  EXPECT_FALSE(filter->ErrorFlag);
  const auto asked = Queries();
  // Covers every query the server logged, not just the expected ones, so any repeated look-up
  // fails here.
  for (const auto& [name, count] : asked) EXPECT_EQ(count, 1) << name << " asked " << count << " times";
  for (int i = 1; i <= 15; ++i) EXPECT_EQ(asked.count("MX s" + std::to_string(i) + ".mid.chain.nomx.test"), 1u) << i;
  for (const char* parent : {"MX mid.chain.nomx.test", "MX chain.nomx.test", "MX nomx.test", "MX recipient.test",
                             "A relay.sender.test", "A mx.recipient.test", "A 30.2.0.192.sc.test"})
    EXPECT_EQ(asked.count(parent), 1u) << parent;
}

// A 12-label domain under nomx.test. Besides the name itself, only l10.l11.l12, l11.l12, l12 and
// nomx.test are asked; l1 through l9 are never walked.
TEST_F(MessageDnsServer, DeepSenderDomainsAskOnlyTheCappedParents) {
  std::vector<std::string> debug;
  auto filter = OnlineFilter({}, server_->Server(), debug);
  const std::string deep = Labels("l", 12) + "nomx.test";
  filter->SenderAddresses = {"x@" + deep};
  filter->CheckSender();
  const auto asked = Queries();
  std::vector<std::string> names;
  for (const auto& [name, count] : asked) names.push_back(name);
  // The map is sorted, and "." sorts before "0", so the full name "MX l1.l2..." comes before "MX
  // l10...".
  EXPECT_EQ(names, (std::vector<std::string>{"MX " + deep, "MX l10.l11.l12.nomx.test", "MX l11.l12.nomx.test",
                                             "MX l12.nomx.test", "MX nomx.test"}));
  EXPECT_NEAR(filter->SpamIndex, 0.75, 1e-9);
}

// The system's resolver configuration (no DnsServers) names a server that never answers:
// the look-up ends after the same per-query time-out as with configured servers. A
// resolv.conf cannot name a port, so the silent server takes port 53 of a loopback address.
TEST(SystemNameServers, HaveTheSameTimeOutAsConfiguredOnes) {
  // Seeded with the pid, giving an address 127.53.x.y with x and y from 1 to 250. Parallel runs
  // are then unlikely to pick the same address.
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  const std::string address = "127.53." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(53);
  ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
  // Port 53 needs privilege. The socket is bound but never read, so every query sent there goes
  // unanswered.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot take port 53 of " << address << " (needs root)";
  }
  const std::filesystem::path conf =
      std::filesystem::temp_directory_path() / ("korvant-silent-resolv-" + std::to_string(::getpid()) + ".conf");
  // A resolver file naming only the silent server, used through Network.ResolvConf in place of the
  // system's.
  std::ofstream(conf) << "nameserver " << address << "\n";
  TSpamFilter filter;
  filter.Network.Offline = false;
  filter.Network.ResolvConf = conf.string();
  auto start = Clock::now();
  EXPECT_EQ(ResolveHost(filter, "silent.example.test"), "");
  EXPECT_LT(SecondsSince(start), kQueryTimeoutSeconds + 1.5);
  // Not answering early, and not waiting much past one time-out, shows the configured time-out
  // applies here too.
  EXPECT_GE(SecondsSince(start), kQueryTimeoutSeconds - 0.1);
  start = Clock::now();
  // The failed name is remembered, so the second look-up returns at once.
  EXPECT_EQ(ResolveHost(filter, "silent.example.test"), "") << "remembered, not asked again";
  EXPECT_LT(SecondsSince(start), 0.5);
  // localhost is answered from the hosts file without asking the silent server.
  EXPECT_EQ(ResolveHost(filter, "localhost"), "127.0.0.1") << "the hosts file still comes first";
  std::filesystem::remove(conf);
  ::close(fd);
}

// Each row gives DnsServers and DnsBudgetSeconds, the values actually used, and how many problem
// lines are reported. "5" becomes 5000 ms, an unusable value falls back to the system's servers or
// 20000 ms, and "bogus" with an empty budget reports two problems.
TEST(NetworkSettings, UnusableValuesGiveWayToTheDefaultsWithOneLineEach) {
  const struct {
    std::string servers, budget;
    std::string usedServers;
    int usedBudgetMs;
    size_t problems;
  } rows[] = {
      {"", "20", "", 20000, 0},
      {"127.0.0.1:5353", "5", "127.0.0.1:5353", 5000, 0},
      {"127.0.0.1, 127.0.0.2:53", "1", "127.0.0.1, 127.0.0.2:53", 1000, 0},
      {"dns.example.org", "20", "", 20000, 1},
      {"127.0.0.1:port", "20", "", 20000, 1},
      {" , ", "20", "", 20000, 1},
      {"", "0", "", 20000, 1},
      {"", "ten", "", 20000, 1},
      {"", "-5", "", 20000, 1},
      {"bogus", "", "", 20000, 2},
  };
  for (const auto& row : rows) {
    Settings settings;
    settings.DnsServers = row.servers;
    settings.DnsBudgetSeconds = row.budget;
    const NetworkOptions options = NetworkOptionsOf(settings, false);
    EXPECT_EQ(options.DnsServers, row.usedServers) << row.servers;
    EXPECT_EQ(options.DnsBudgetMs, row.usedBudgetMs) << row.budget;
    EXPECT_EQ(NetworkSettingsProblems(settings).size(), row.problems) << row.servers << " / " << row.budget;
  }
  // One unusable server list gives exactly one line, naming the value and the fallback.
  Settings bad;
  bad.DnsServers = "dns.example.org";
  EXPECT_EQ(NetworkSettingsProblems(bad),
            StringList{"DnsServers value \"dns.example.org\" in KORVANT.INI is not a list of ip[:port] servers; the "
                       "system's name servers are used"});
}

}  // namespace
}  // namespace korvant
