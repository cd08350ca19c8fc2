// DNS look-ups, mail-exchanger tests of senders and the route's blacklists against a real
// name server (dnsmasq on loopback) that knows only the records given here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "filter/address_checks.h"
#include "filter/dns_lookup.h"
#include "filter/spam_filter.h"
#include "network_test_support.h"

namespace korvant {
namespace {

using testing::Dnsmasq;

const std::vector<std::string> kRecords = {
    // Configured out of order: the answer has to be sorted.
    "--mx-host=order.test,mx150.order.test,150",
    "--mx-host=order.test,mx5.order.test,5",
    "--mx-host=order.test,mx1000.order.test,1000",
    "--mx-host=order.test,mx20.order.test,20",
    "--mx-host=parent.test,mail.parent.test,10",
    "--mx-host=single.test,mail.single.test,10",
    "--mx-host=recipient.test,mx.recipient.test,10",
    "--host-record=mx.recipient.test,192.0.2.20",
    "--host-record=relay.sender.test,192.0.2.30",
    "--txt-record=textonly.test,no mail here",
    // Blacklists: "sc.test" answers like SpamCop, "sh.test" like Spamhaus, "hb.test" like Habeas.
    "--host-record=30.2.0.192.sc.test,127.0.0.2",
    "--host-record=30.2.0.192.sh.test,127.0.0.4",
    "--host-record=20.2.0.192.sc.test,127.0.0.2",
    "--host-record=20.2.0.192.sh.test,127.0.0.10",
    "--host-record=1.2.0.192.sc.test,127.0.0.2",
    "--host-record=2.0.0.127.sc.test,127.0.0.2",
    "--host-record=40.2.0.192.hb.test,127.0.0.2",
};

// Every test of this fixture starts its own name server from kRecords and stops it when server_ is
// destroyed. Tests that need a second server start it themselves.
class Dns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test here runs against a missing server.
    if (!Dnsmasq::Available()) GTEST_SKIP() << "needs " << testing::kDnsmasq;
    server_ = std::make_unique<Dnsmasq>(kRecords);
    // The server's log is printed so that a failed start shows its reason.
    ASSERT_TRUE(server_->Running()) << server_->Log();
  }

  // Offline has to be cleared: OfflineAsksNobody shows that a default NetworkOptions makes no
  // look-up. The three zones are test domains known only to the local server.
  NetworkOptions Online() const {
    NetworkOptions network;
    network.Offline = false;
    network.DnsServers = server_->Server();
    network.Zones.SpamCop = "sc.test";
    network.Zones.Spamhaus = "sh.test";
    network.Zones.Habeas = "hb.test";
    return network;
  }

  // The filter gets an empty message. Its Network is replaced after construction, so every look-up
  // goes to the test server.
  std::unique_ptr<TSpamFilter> Filter(bool blacklists = true) {
    FilterSwitches switches;
    switches.EnableExternalBlacklist = blacklists;
    auto filter = std::make_unique<TSpamFilter>(std::string{}, switches);
    filter->Network = Online();
    return filter;
  }

  std::unique_ptr<Dnsmasq> server_;
};

// LookupMX gives one host per CRLF-ended line, sorted by rising preference (5, 20, 150, 1000),
// whatever order they were configured in.
TEST_F(Dns, ExchangersComeLowestPreferenceFirst) {
  EXPECT_EQ(LookupMX(Online(), "order.test"),
            "mx5.order.test\r\nmx20.order.test\r\nmx150.order.test\r\nmx1000.order.test\r\n");
  EXPECT_TRUE(HasMX(Online(), "single.test"));
}

// Both an unknown domain and a domain with only an address record give an empty list and HasMX
// false.
TEST_F(Dns, NoExchangerGivesNothing) {
  EXPECT_EQ(LookupMX(Online(), "nomx.test"), "");
  EXPECT_FALSE(HasMX(Online(), "nomx.test"));
  EXPECT_FALSE(HasMX(Online(), "relay.sender.test"));  // an address record is no exchanger
}

// With two comma-separated servers, both are asked and their answers are joined in server order
// without dropping duplicates. single.test is known to both, so it appears twice. order.test is
// known only to the first, so it appears once, still sorted.
TEST_F(Dns, EveryServerIsAskedAndEveryAnswerKept) {
  Dnsmasq second({"--mx-host=single.test,mail.single.test,10"});
  ASSERT_TRUE(second.Running());
  NetworkOptions network = Online();
  network.DnsServers = server_->Server() + "," + second.Server();
  EXPECT_EQ(LookupMX(network, "single.test"), "mail.single.test\r\nmail.single.test\r\n");
  EXPECT_EQ(LookupMX(network, "order.test"),  // only the first server knows it
            "mx5.order.test\r\nmx20.order.test\r\nmx150.order.test\r\nmx1000.order.test\r\n");
}

// Tick is read once before and once after a look-up: 1000 becomes 1007, then 1014. Only their
// difference, 7, is added to OnlineTime, and OnlineDepth returns to 0. This holds for a failed
// look-up and for the empty host too.
TEST_F(Dns, ResolveHostIsTimedEvenWhenNothingResolves) {
  const struct {
    std::string host, address;
  } rows[] = {
      {"relay.sender.test", "192.0.2.30"},
      {"30.2.0.192.sh.test", "127.0.0.4"},
      {"unknown.sender.test", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    auto filter = Filter();
    uint32_t tick = 1000;
    filter->Tick = [&tick] { return tick += 7; };
    EXPECT_EQ(ResolveHost(*filter, row.host), row.address) << row.host;
    EXPECT_EQ(filter->OnlineTime, 7u) << row.host;
    EXPECT_EQ(filter->OnlineDepth, 0) << row.host;
  }
}

// A sender domain without an exchanger costs 0.75 and gets one indicator naming the domain in
// lower case. Two spellings of deep.nomx.test give a single 0.75. sub.parent.test passes because
// its parent has an exchanger. relay.sender.test passes on its address record alone. The TXT-only
// domain, localhost and an address literal all fail.
TEST_F(Dns, SenderDomainNeedsAnExchangerHereOrAbove) {
  const struct {
    StringList senders;
    double index;
    StringList indicators;
  } rows[] = {
      {{"Bob <bob@sub.parent.test>"}, 0, {}},
      {{"bob@nomx.test"}, 0.75, {"Unable to find MX-record for host \"nomx.test\""}},
      {{"bob@textonly.test"}, 0.75, {"Unable to find MX-record for host \"textonly.test\""}},
      {{"bob@relay.sender.test"}, 0, {}},  // no exchanger, but mail goes to its address
      {{"Bob <bob@Deep.NoMX.test>", "bob@deep.nomx.test"}, 0.75, {"Unable to find MX-record for host \"deep.nomx.test\""}},
      {{"postmaster@localhost"}, 0.75, {"Unable to find MX-record for host \"localhost\""}},
      {{"x@[192.0.2.1]"}, 0.75, {"Unable to find MX-record for host \"[192.0.2.1]\""}},
  };
  for (const auto& row : rows) {
    auto filter = Filter();
    filter->SenderAddresses = row.senders;
    filter->CheckSender();
    EXPECT_NEAR(filter->SpamIndex, row.index, 1e-9) << row.senders.front();
    EXPECT_EQ(filter->Indicators, row.indicators) << row.senders.front();
  }
  // WasAsked searches the server's query log, which gathers the questions of every row above. It
  // shows that the climb stops before the last label.
  EXPECT_TRUE(server_->WasAsked("sub.parent.test"));
  EXPECT_TRUE(server_->WasAsked("parent.test"));
  EXPECT_FALSE(server_->WasAsked("test")) << "a top-level label is never asked";
}

// Both relays are on two lists, which is worth 2.0 in full (see the next test). Once
// recipient.test is known, one of them counts only a third, giving 2 + 2/3. Indicators start at
// the sender's end, the reverse of header order.
TEST_F(Dns, ListedRelaysWeighAThirdFromTheRecipientsExchangerOn) {
  auto filter = Filter();
  filter->ReceivedHeaders = {
      "from mx.recipient.test (mx.recipient.test [192.0.2.20]) by inbox.recipient.test with LMTP",
      "from relay.sender.test (relay.sender.test [192.0.2.30]) by mx.recipient.test with SMTP",
  };
  filter->RecipientDomains = {"recipient.test"};
  filter->CheckRoute();
  // 2.0 + 2.0 / 3 is about 2.667: one listing in full, one at a third.
  EXPECT_NEAR(filter->SpamIndex, 2.0 + 2.0 / 3, 1e-9);
  EXPECT_EQ(filter->Indicators,
            (StringList{"Route goes through \"192.0.2.30\" which is listed on internet blacklists (SpamCop,Spamhaus SBL/XBL)",
                        "Route goes through \"192.0.2.20\" which is listed on internet blacklists (SpamCop,Spamhaus SBL/XBL)"}));
}

// Without RecipientDomains, a single list costs 0.5 and two lists cost 2.0, with no reduction. The
// first header, which has no host name, is still read for its bracketed address.
TEST_F(Dns, WithoutTheRecipientsExchangerEveryListingWeighsFully) {
  auto filter = Filter();
  filter->ReceivedHeaders = {"from mx.recipient.test ([192.0.2.20]) by inbox", "from [192.0.2.1] by mx.recipient.test"};
  filter->CheckRoute();
  EXPECT_NEAR(filter->SpamIndex, 0.5 + 2.0, 1e-9);
  EXPECT_EQ(filter->Indicators,
            (StringList{"Route goes through \"192.0.2.1\" which is listed on internet blacklist (SpamCop)",
                        "Route goes through \"192.0.2.20\" which is listed on internet blacklists (SpamCop,Spamhaus SBL/XBL)"}));
}

// When no relay is listed, an index of 1.5 or more is cut to a third (2.4 to 0.8, 1.5 to 0.5).
// Below that, here 1.4 and 0, it stays as it is. No indicator is added either way.
TEST_F(Dns, UnlistedRouteKeepsAThirdOfAHighIndex) {
  const struct {
    double before, after;
  } rows[] = {{2.4, 0.8}, {1.5, 0.5}, {1.4, 1.4}, {0, 0}};
  for (const auto& row : rows) {
    auto filter = Filter();
    filter->ReceivedHeaders = {"from clean.sender.test ([192.0.2.99]) by mx.recipient.test"};
    filter->SpamIndex = row.before;
    filter->CheckRoute();
    EXPECT_NEAR(filter->SpamIndex, row.after, 1e-9) << row.before;
    EXPECT_TRUE(filter->Indicators.empty());
  }
  EXPECT_TRUE(server_->WasAsked("99.2.0.192.sc.test"));
  EXPECT_TRUE(server_->WasAsked("99.2.0.192.sh.test"));
  // HabeasMarked is false by default, so hb.test is never asked.
  EXPECT_FALSE(server_->WasAsked("99.2.0.192.hb.test")) << "Habeas list asked for unmarked mail";
}

// A loopback relay is never looked up. Instead it adds 0.03 and an indicator naming the host word,
// not the address.
TEST_F(Dns, LoopbackRelaysAreNeverLookedUp) {
  auto filter = Filter();
  filter->ReceivedHeaders = {"from localhost (localhost [127.0.0.2]) by mail.single.test"};
  filter->CheckRoute();
  EXPECT_NEAR(filter->SpamIndex, 0.03, 1e-9);
  EXPECT_EQ(filter->Indicators, StringList{"Route from sender to recipient goes through \"localhost\""});
  EXPECT_FALSE(server_->WasAsked("2.0.0.127.sc.test"));
}

// Clearing the other two zones leaves hb.test as the only list. When marked mail passes through a
// listed relay it scores 4. When it passes through an unlisted one it scores -0.15. Unmarked mail
// asks nothing and stays at 0.
TEST_F(Dns, HabeasListOnlyForMarkedMail) {
  const struct {
    bool marked;
    std::string relay;
    double index;
    StringList indicators;
  } rows[] = {
      {false, "192.0.2.40", 0, {}},
      {true, "192.0.2.40", 4, {"Route goes through \"192.0.2.40\" which is listed on internet blacklist (Habeas Infrigers list)"}},
      {true, "192.0.2.41", -0.15, {}},
  };
  for (const auto& row : rows) {
    auto filter = Filter();
    // These zones are cleared on the filter's own copy of the options, after Filter() set them.
    filter->Network.Zones.SpamCop.clear();
    filter->Network.Zones.Spamhaus.clear();
    filter->HabeasMarked = row.marked;
    filter->ReceivedHeaders = {"from [" + row.relay + "] by mx.recipient.test"};
    filter->CheckRoute();
    EXPECT_NEAR(filter->SpamIndex, row.index, 1e-9) << row.relay << (row.marked ? " marked" : "");
    EXPECT_EQ(filter->Indicators, row.indicators) << row.relay;
  }
  EXPECT_FALSE(server_->WasAsked("40.2.0.192.sc.test")) << "an empty zone is never asked";
}

// A dotless host word on the route is invalid: 0.06 and one indicator, even for two such headers.
// An empty host word counts the same. A .local name passes. A name that does not resolve as
// written is not invalid either.
TEST_F(Dns, RelayHostWords) {
  const struct {
    StringList received;
    double index;
    StringList indicators;
  } rows[] = {
      {{"from mailhost by x", "from otherhost by y"}, 0.06, {"Invalid host on route from sender to recipient"}},
      {{"from mailhost.local by x"}, 0, {}},
      {{"from Relay.Sender.TEST by x"}, 0, {}},  // case-sensitive: not resolved, not invalid
      {{"from"}, 0.06, {"Invalid host on route from sender to recipient"}},  // no host word at all
  };
  for (const auto& row : rows) {
    auto filter = Filter();
    filter->ReceivedHeaders = row.received;
    filter->CheckRoute();
    EXPECT_NEAR(filter->SpamIndex, row.index, 1e-9) << row.received.front();
    EXPECT_EQ(filter->Indicators, row.indicators) << row.received.front();
  }
}

// The message runs through every pipeline step but the first. Every callback is stubbed, so the
// only output is the text handed to Message. Its indicators appear as X-KORVANT-Indicator header
// lines.
TEST_F(Dns, WholeMessageThroughThePipeline) {
  FilterSwitches switches;
  switches.EnableExternalBlacklist = true;
  TSpamFilter filter(
      "Received: from relay.sender.test (relay.sender.test [192.0.2.30])\r\n"
      "\tby mx.recipient.test with SMTP\r\n"
      "From: Sales <sales@nomx.test>\r\n"
      "To: bob@recipient.test\r\n"
      "Subject: offer\r\n"
      "\r\n"
      "Hello Bob, here is the offer.\r\n",
      switches);
  filter.Network = Online();
  std::string handed;
  filter.Message = [&handed](const std::string& text, SpamLevel) { handed = text; };
  filter.Debug = [](const std::string&) {};
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  filter.Pipeline.erase(filter.Pipeline.begin());  // no safety copy
  filter.Execute();
  EXPECT_FALSE(filter.ErrorFlag);
  EXPECT_NE(handed.find("X-KORVANT-Indicator: Unable to find MX-record for host \"nomx.test\"\r\n"), std::string::npos)
      << handed;
  EXPECT_NE(handed.find("X-KORVANT-Indicator: Route goes through \"192.0.2.30\" which is listed on internet "
                        "blacklists (SpamCop,Spamhaus SBL/XBL)\r\n"),
            std::string::npos)
      << handed;
  // RecipientDomains is filled from the To header during Execute. That is how CheckRoute learns
  // the recipient's domain here.
  EXPECT_EQ(filter.RecipientDomains, StringList{"recipient.test"});
}

// Time-out, refusal and unreadable answers are no answers: neither "no mail server" nor
// "on no blacklist" may be concluded from them, and the message's log says so once.
TEST(DnsFailures, AreNoEvidence) {
  // Three failing servers are used: one silent, one refusing because nothing listens on a free
  // port, and one answering with unreadable data. Each row runs both the sender check and the
  // route check on one filter.
  testing::SilentNameServer silent;
  testing::GarbageNameServer garbage;
  const struct {
    const char* name;
    std::string servers;
  } rows[] = {
      {"never answers", silent.Server()},
      {"refuses at once", "127.0.0.1:" + std::to_string(testing::FreeDnsPort())},
      {"answers garbage", garbage.Server()},
  };
  for (const auto& row : rows) {
    FilterSwitches switches;
    switches.EnableExternalBlacklist = true;
    TSpamFilter filter(std::string{}, switches);
    filter.Network.Offline = false;
    filter.Network.DnsServers = row.servers;
    filter.Network.Zones.SpamCop = "sc.test";
    std::vector<std::string> debug;
    filter.Debug = [&debug](const std::string& line) { debug.push_back(line); };
    filter.SenderAddresses = {"bob@nomx.test"};
    filter.CheckSender();
    filter.ReceivedHeaders = {"from [192.0.2.99] by mx.recipient.test"};
    filter.SpamIndex = 2.4;
    filter.HabeasMarked = true;
    filter.Network.Zones.Habeas = "hb.test";
    filter.CheckRoute();
    // Had the failures been read as answers, nomx.test would have added 0.75, the unlisted route
    // would have cut 2.4 to 0.8, and the marked mail would have gained -0.15. The unchanged 2.4
    // shows that none of these happened.
    EXPECT_NEAR(filter.SpamIndex, 2.4, 1e-9) << row.name << ": no exchanger score, no unlisted credit, no cut";
    EXPECT_TRUE(filter.Indicators.empty()) << row.name << ": " << ::testing::PrintToString(filter.Indicators);
    int notices = 0;
    // The notice must appear once per message, although both checks fail.
    for (const std::string& line : debug) notices += line.find("DNS look-ups failed for this message") != std::string::npos;
    EXPECT_EQ(notices, 1) << row.name << ": " << ::testing::PrintToString(debug);
  }
}

// A setting is split at commas, its blanks trimmed, and the parts joined with CRLF. An empty
// setting falls back to the nameserver lines of ResolvConf, skipping the comment line.
TEST(NameServers, DiscoveredFromTheSettingOrTheSystem) {
  const std::filesystem::path conf =
      std::filesystem::temp_directory_path() / ("korvant-resolv-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(conf) << "# two servers\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n";
  const struct {
    std::string setting;
    std::string servers;
  } rows[] = {
      {"127.0.0.1:5353, 127.0.0.1:5354", "127.0.0.1:5353\r\n127.0.0.1:5354"},
      {"127.0.0.1", "127.0.0.1"},
      {"", "192.0.2.53\r\n192.0.2.54"},
  };
  for (const auto& row : rows) {
    NetworkOptions network;
    network.DnsServers = row.setting;
    network.ResolvConf = conf.string();
    EXPECT_EQ(DiscoverNameServers(network), row.servers) << row.setting;
  }
  std::filesystem::remove(conf);
}

// With no DnsServers set, the system resolver answers. An address literal comes back unchanged.
TEST(NameServers, SystemResolverAnswersLoopbackNames) {
  TSpamFilter filter;
  filter.Network.Offline = false;  // no DnsServers: the system's resolver, which knows these itself
  EXPECT_EQ(ResolveHost(filter, "localhost"), "127.0.0.1");
  EXPECT_EQ(ResolveHost(filter, "127.0.0.5"), "127.0.0.5");
}

// Both a default NetworkOptions and a default TSpamFilter are offline. A set server changes
// nothing, and even localhost resolves to an empty string.
TEST(NameServers, OfflineAsksNobody) {
  NetworkOptions network;
  network.DnsServers = "127.0.0.1:9";
  EXPECT_EQ(LookupMX(network, "order.test"), "");
  TSpamFilter filter;
  EXPECT_EQ(ResolveHost(filter, "localhost"), "");
}

}  // namespace
}  // namespace korvant
