// korvant filter --explain, run as the built executable: every change of the index in
// order, and totals that add up to the INDEX of the verdict.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../filter/network_test_support.h"
#include "base/files.h"
#include "base/text.h"
#include "filter/verdict.h"
#include "rules/handicaps.h"
#include "shell.h"
#include "store/options_file.h"
#include "store/settings_file.h"
#include "store/settings.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;
using testing::ShellQuoted;

struct Explained {
  int status = -1;
  std::vector<std::string> changes;  // the lines between the heading and the verdict
  std::vector<double> amounts;
  std::vector<double> totals;
  std::string verdict;
};

Explained ParseExplanation(const std::string& out) {
  Explained e;
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);  // heading
  while (std::getline(lines, line)) {
    if (line.starts_with("verdict: ")) {
      e.verdict = line;
      break;
    }
    if (line.starts_with("(")) continue;  // nothing changed the index
    std::istringstream fields(line);
    std::string step;
    double amount = 0, total = 0;
    fields >> step >> amount >> total;
    e.changes.push_back(line);
    e.amounts.push_back(amount);
    e.totals.push_back(total);
  }
  return e;
}

class FilterExplain : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("korvant-explain-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  Explained Explain(const std::string& file, bool offline = true) const {
    std::string command = ShellQuoted(KORVANT_BINARY) + " filter --explain " + (offline ? "--no-network " : "") +
                          ShellQuoted(file) + " --data-dir " + ShellQuoted(folder_.string()) + " 2>/dev/null";
    const testing::ShellOutput run = testing::RunShell(command);
    Explained e = ParseExplanation(run.out);
    e.status = run.status;
    return e;
  }

  std::string WriteMessage(const std::string& name, const std::string& text) const {
    const std::string path = (folder_ / name).string();
    WriteFileAtomic(path, text);
    return path;
  }

  // Name look-ups go to `dns`; the one blacklist asked is its zone bl.test.
  void AskNamesOf(const testing::Dnsmasq& dns) const {
    Settings settings;
    settings.DnsServers = dns.Server();
    settings.BlacklistSpamCop = "bl.test";
    settings.BlacklistSpamhaus = "";
    ASSERT_TRUE(SaveOptions((folder_ / "KORVANT.INI").string(), settings));
  }

  // The running totals add up, and the last one is the INDEX the verdict line shows.
  static void ExpectTotalsMatchVerdict(const Explained& e) {
    ASSERT_FALSE(e.verdict.empty());
    double sum = 0;
    for (size_t i = 0; i < e.amounts.size(); ++i) {
      sum += e.amounts[i];
      EXPECT_NEAR(sum, e.totals[i], 1e-3 * (i + 1)) << e.changes[i];
    }
    // The totals are printed to four places; the INDEX may round either way of them.
    const double last = e.totals.empty() ? 0 : e.totals.back();
    bool matches = false;
    for (const double printed : {last - 5e-5, last, last + 5e-5})
      matches = matches || e.verdict.find("(INDEX=" + FormatSpamIndex(printed) + ")") != std::string::npos;
    EXPECT_TRUE(matches) << last << " against " << e.verdict;
    EXPECT_EQ(e.verdict.rfind("verdict: level " + std::to_string(e.status) + ", ", 0), 0u) << e.verdict;
  }

  fs::path folder_;
};

// Every 20th message of the development corpus, spam and ham.
TEST_F(FilterExplain, TotalsEqualTheIndexOfTheVerdictOnCorpusMessages) {
  const fs::path corpus = fs::path(KORVANT_SOURCE_DIR) / ".." / "shared" / "corpus";
  if (!fs::is_directory(corpus / "spam")) GTEST_SKIP() << "no corpus beside the checkout";
  size_t checked = 0;
  for (const char* kind : {"spam", "ham"}) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(corpus / kind)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (size_t i = 0; i < files.size(); i += 20) {
      SCOPED_TRACE(files[i].string());
      const Explained e = Explain(files[i].string());
      ExpectTotalsMatchVerdict(e);
      ++checked;
    }
  }
  EXPECT_GT(checked, 40u);
}

TEST_F(FilterExplain, NamesStepRuleAndAmountOfEveryChange) {
  const std::string file = WriteMessage("adv.eml",
                                        "From: ann@example.org\r\nTo: bob@example.net\r\nSubject: Cheap ink ADV: today\r\n\r\n"
                                        "Cheap printer ink. Click here!!!\r\n");
  const Explained e = Explain(file);
  ExpectTotalsMatchVerdict(e);
  const auto has = [&e](std::string_view step, std::string_view rule) {
    for (const std::string& line : e.changes)
      if (line.starts_with(step) && line.find(rule) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("CheckSubject", "Subject says this is advertisement"));
  EXPECT_TRUE(has("CheckBody", "Message wants to be clicked - is that perv or what"));
  EXPECT_TRUE(has("RemoveHTML", "repeated punctuation"));
  EXPECT_TRUE(has("IndicatorLines", "indicator bonus: "));
}

// Which result header was read, from which line, and what it said; the trusted ids come from
// the account named in the receipt line, or from --trust-authserv.
TEST_F(FilterExplain, ShowsTheAuthenticationResultsItUsed) {
  Settings settings;
  settings.Accounts = {Account{"pop.gmail.com", "995", "ann", "pw", 60}};
  settings.Accounts[0].trustedAuthserv = {{"mx.google.com"}, false};
  ASSERT_TRUE(SaveSettings((folder_ / "KORVANT.CFG").string(), settings, [](const std::string&) {}));
  const std::string file = WriteMessage(
      "auth.eml",
      "X-KORVANT-Received: from pop.gmail.com\r\n\tby KORVANT; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
      "Authentication-Results: mx.google.com;\r\n dkim=pass header.i=@bank.example;\r\n"
      " dmarc=pass (p=REJECT) header.from=bank.example\r\n"
      "From: Ann <ann@bank.example>\r\nTo: bob@example.net\r\nSubject: hello\r\n\r\nSee you at noon.\r\n");
  const auto explain = [&](const std::string& options) {
    return testing::RunShell(ShellQuoted(KORVANT_BINARY) + " filter --explain --no-network " + options + " " +
                             ShellQuoted(file) + " --data-dir " + ShellQuoted(folder_.string()) + " 2>&1");
  };
  const testing::ShellOutput byAccount = explain("");
  EXPECT_NE(byAccount.out.find("authentication results: trusted mx.google.com (the account's)\n"
                               "  line 3: Authentication-Results: mx.google.com; dkim=pass header.i=@bank.example; "
                               "dmarc=pass (p=REJECT) header.from=bank.example\n"
                               "  From ann@bank.example: authenticated, dmarc=pass\n"),
            std::string::npos)
      << byAccount.out;

  const testing::ShellOutput byOption = explain("--trust-authserv other.example,no-id");
  EXPECT_NE(byOption.out.find("authentication results: trusted other.example,no-id (--trust-authserv)\n"
                              "  none written by a trusted server (topmost result header: mx.google.com)\n"
                              "  From ann@bank.example: not authenticated, no result header from a trusted server\n"),
            std::string::npos)
      << byOption.out;

  EXPECT_NE(explain("--trust-authserv ''").out.find("authentication results: not read"), std::string::npos);
  const testing::ShellOutput bad = explain("--trust-authserv 'a b'");
  EXPECT_EQ(bad.status, 255);
  EXPECT_NE(bad.out.find("korvant filter: --trust-authserv: \"a b\" holds a character"), std::string::npos) << bad.out;
}

// With trusted results a whitelist entry names the whole authenticated From: whoever owns a
// domain built around a friend's passes DMARC for that domain, not for the friend's.
TEST_F(FilterExplain, TheWhitelistNamesWholeAuthenticatedAddresses) {
  Settings settings;
  settings.EnableInternalWhitelist = true;
  settings.InternalWhitelist = {"ann@(bank", "ann@bank.example"};
  ASSERT_TRUE(SaveSettings((folder_ / "KORVANT.CFG").string(), settings, [](const std::string&) {}));
  const auto message = [this](const std::string& name, const std::string& domain) {
    return WriteMessage(name, "Authentication-Results: mx.google.com; dmarc=pass header.from=" + domain +
                                  "\r\nFrom: Ann <ann@" + domain +
                                  ">\r\nTo: bob@example.net\r\nSubject: hello\r\n\r\nSee you at noon.\r\n");
  };
  const std::string genuine = message("genuine.eml", "bank.example");
  const std::string lookAlike = message("look-alike.eml", "bank.example.evil.example");
  const auto filter = [&](const std::string& file, const std::string& options) {
    return testing::RunShell(ShellQuoted(KORVANT_BINARY) + " filter --no-network " + options + " " + ShellQuoted(file) +
                             " --data-dir " + ShellQuoted(folder_.string()) + " 2>&1")
        .out;
  };
  const std::string trusted = "--summary --trust-authserv mx.google.com";
  EXPECT_NE(filter(genuine, trusted).find("\t0\t-9999.00\t"), std::string::npos) << filter(genuine, trusted);
  const std::string refused = filter(lookAlike, trusted);
  EXPECT_EQ(refused.find("-9999.00"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Whitelist not applied to \"ann@bank.example.evil.example\": an entry matches only part of "
                         "the address"),
            std::string::npos)
      << refused;
  // Without trusted results the entry is found anywhere in the address, as always.
  EXPECT_NE(filter(lookAlike, "--summary").find("\t0\t-9999.00\t"), std::string::npos) << filter(lookAlike, "--summary");

  const std::string explained = filter(genuine, "--explain --trust-authserv mx.google.com");
  EXPECT_NE(explained.find("  From ann@bank.example: authenticated, dmarc=pass\n"
                           "  Whitelist entry 1 is not a valid pattern and is skipped (missing closing parenthesis): "
                           "ann@(bank\n"
                           "  Whitelist entry 2, read as an address, names all of \"ann@bank.example\": "
                           "ann@bank.example\n"),
            std::string::npos)
      << explained;
  const std::string lookAlikeExplained = filter(lookAlike, "--explain --trust-authserv mx.google.com");
  EXPECT_NE(lookAlikeExplained.find("  Whitelist entry 2, read as an address, does not name all of "
                                    "\"ann@bank.example.evil.example\" (it would count without trusted results): "
                                    "ann@bank.example\n"),
            std::string::npos)
      << lookAlikeExplained;
}

// Online the network tests show up too: a sender domain without a mail exchanger and a
// relay on a blacklist, both answered by a name server on loopback.
// The daemon logs unusable network options at its start; `korvant filter` says them once on
// stderr, however many messages it filters.
TEST_F(FilterExplain, UnusableDnsOptionsAreSaidOnceOnStderr) {
  WriteFileAtomic((folder_ / "KORVANT.INI").string(), "DnsServers=dns.example.org\r\nDnsBudgetSeconds=soon\r\n");
  fs::create_directories(folder_ / "batch");
  for (int i = 0; i < 3; ++i)
    WriteMessage("batch/" + std::to_string(i) + ".eml", "From: a@example.test\r\nSubject: hi\r\n\r\nhello\r\n");
  const testing::ShellOutput run = testing::RunShell(
      ShellQuoted(KORVANT_BINARY) + " filter --no-network --batch " + ShellQuoted((folder_ / "batch").string()) +
      " --data-dir " + ShellQuoted(folder_.string()) + " 2>&1 >/dev/null");
  EXPECT_EQ(run.status, 0);
  const std::string servers = "korvant filter: DnsServers value \"dns.example.org\" in KORVANT.INI is not a list of "
                              "ip[:port] servers; the system's name servers are used\n";
  const std::string budget = "korvant filter: DnsBudgetSeconds value \"soon\" in KORVANT.INI is not a number of "
                             "seconds (1 to 86400); 20 s are used\n";
  EXPECT_EQ(run.out, servers + budget);
}

TEST_F(FilterExplain, ShowsTheNetworkTestsOnline) {
  if (!testing::Dnsmasq::Available()) GTEST_SKIP() << "no dnsmasq";
  testing::Dnsmasq dns({"--mx-host=example.test,mail.example.test,10", "--host-record=mail.example.test,192.0.2.1",
                        "--host-record=7.2.0.192.bl.test,127.0.0.2"});
  ASSERT_TRUE(dns.Running());
  AskNamesOf(dns);
  const std::string file = WriteMessage(
      "online.eml",
      "Received: from relay.example.test (relay.example.test [192.0.2.7]) by mail.example.test\r\n"
      "From: ann@nomx.test\r\nTo: bob@example.test\r\nSubject: hello\r\n\r\nSee you at noon.\r\n");
  const Explained e = Explain(file, false);
  ExpectTotalsMatchVerdict(e);
  std::string all;
  for (const std::string& line : e.changes) all += line + "\n";
  EXPECT_NE(all.find("Unable to find MX-record for host \"nomx.test\" (network answer)"), std::string::npos) << all;
  EXPECT_NE(all.find("192.0.2.7 on SpamCop (network answer)"), std::string::npos) << all;
  for (const std::string& line : e.changes) {
    const bool network = line.find("SpamCop") != std::string::npos || line.find("MX-record") != std::string::npos;
    EXPECT_EQ(line.find("(network answer)") != std::string::npos, network) << line;
  }
}

// The cut of a route that is on no blacklist comes only from the lists' answers: online it is
// marked as a network answer, `--no-network` makes none, and the two indexes differ by exactly
// the changes marked.
TEST_F(FilterExplain, TheRouteCutIsMarkedAsANetworkAnswer) {
  if (!testing::Dnsmasq::Available()) GTEST_SKIP() << "no dnsmasq";
  testing::Dnsmasq dns({"--mx-host=example.test,mail.example.test,10", "--host-record=mail.example.test,192.0.2.1"});
  ASSERT_TRUE(dns.Running());
  AskNamesOf(dns);  // 9.2.0.192.bl.test: no such name, so not listed
  const std::string file = WriteMessage(
      "cut.eml",
      "Received: from relay.example.test (relay.example.test [192.0.2.9]) by mail.example.test\r\n"
      "From: ann@example.test\r\nTo: bob@example.test\r\nSubject: Cheap ink ADV: today\r\n\r\nSee you at noon.\r\n");
  const Explained online = Explain(file, false);
  const Explained offline = Explain(file, true);
  ExpectTotalsMatchVerdict(online);
  ExpectTotalsMatchVerdict(offline);
  std::string all;
  double network = 0;
  for (size_t i = 0; i < online.changes.size(); ++i) {
    all += online.changes[i] + "\n";
    if (online.changes[i].ends_with(" (network answer)")) network += online.amounts[i];
  }
  EXPECT_NE(all.find("route on no blacklist: index cut (network answer)\n"), std::string::npos) << all;
  EXPECT_LT(network, 0) << all;
  for (const std::string& line : offline.changes) EXPECT_EQ(line.find("index cut"), std::string::npos) << line;
  ASSERT_FALSE(offline.totals.empty());
  EXPECT_NEAR(online.totals.back() - network, offline.totals.back(), 1e-3) << all;
}

// The daemon asks the reputation database of its data folder; so does `filter`, or its verdict
// would not be the daemon's. Checking by hand teaches it nothing.
TEST_F(FilterExplain, AsksTheReputationDatabaseWithoutTeachingIt) {
  const std::string database = (folder_ / "DATABASE.CFG").string();
  {
    THandicaps reputation;
    for (uint32_t i = 0; i < THandicaps::kFewestToJudge + 1; ++i) reputation.TeachDomain("spammer.test", 3);
    reputation.SaveDatabase(database);
  }
  const std::string before = ReadFileBytes(database).value_or("");
  const std::string file =
      WriteMessage("known.eml", "From: ann@spammer.test\r\nTo: bob@example.net\r\nSubject: hello\r\n\r\nSee you.\r\n");
  const Explained e = Explain(file);
  ExpectTotalsMatchVerdict(e);
  std::string all;
  for (const std::string& line : e.changes) all += line + "\n";
  EXPECT_NE(all.find("reputation: bad sender domain spammer.test"), std::string::npos) << all;
  EXPECT_EQ(ReadFileBytes(database).value_or(""), before);
}

}  // namespace
}  // namespace korvant
