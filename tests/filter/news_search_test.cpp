// The newsgroup search of CheckExternalBlacklist against a small HTTP server on loopback.
#include <gtest/gtest.h>

#include <memory>

#include "filter/address_checks.h"
#include "filter/spam_filter.h"
#include "network_test_support.h"

namespace korvant {
namespace {

using testing::TinyHttpServer;

// Only the "of about" total changes between pages; the rest is the fixed result line the search
// reads.
std::string SearchPage(const std::string& total) {
  return "<html><body><p>Results <B>1</B> - <B>3</B> of about <B>" + total + "</B> for bob.</p></body></html>";
}

// Every case starts online against `host` with a 5 s HTTP time-out; `switchOn` lets a row turn the
// search switch off.
std::unique_ptr<TSpamFilter> Searching(const std::string& host, bool switchOn = true) {
  FilterSwitches switches;
  switches.EnableExternalGoogle = switchOn;
  auto filter = std::make_unique<TSpamFilter>(std::string{}, switches);
  filter->Network.Offline = false;
  filter->Network.NewsSearchHost = host;
  filter->Network.HttpTimeoutMs = 5000;
  // Sender checks ask for mail exchangers: a closed loopback port refuses at once.
  filter->Network.DnsServers = "127.0.0.1:" + std::to_string(testing::FreeDnsPort());
  return filter;
}

TEST(NewsSearch, SightingsRaiseTheIndex) {
  const struct {
    const char* name;
    std::string response;
    double index;
  } rows[] = {
      {"three sightings", TinyHttpServer::Ok(SearchPage("3")), 0.9},
      {"none", TinyHttpServer::Ok(SearchPage("0")), 0},
      {"a count too large to read", TinyHttpServer::Ok(SearchPage("99999999999")), 2 * 0.3},
      {"digit grouping does not match", TinyHttpServer::Ok(SearchPage("1,234")), 0},
      {"a page without the result line", TinyHttpServer::Ok("<html>no results</html>"), 0},
      {"an error status", "HTTP/1.0 500 Oops\r\nContent-Length: 80\r\n\r\n" + SearchPage("3"), 0},
      {"a redirect is not followed", "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:9/\r\n\r\n" + SearchPage("3"), 0},
      {"case and blanks are free", TinyHttpServer::Ok("results  <b>1</b>\n-\t<b>10</b> OF ABOUT <b>12</b>"), 12 * 0.3},
  };
  for (const auto& row : rows) {
    // A fresh server per row, so Requests holds only that row's request.
    TinyHttpServer server([&row](const std::string&) { return row.response; });
    auto filter = Searching(server.Host());
    CheckExternalBlacklist(*filter, "bob@example.test");
    EXPECT_NEAR(filter->SpamIndex, row.index, 1e-9) << row.name;
    const StringList karma = row.index > 0 ? StringList{"The user \"bob@example.test\" has bad karma"} : StringList{};
    EXPECT_EQ(filter->Indicators, karma) << row.name;
    EXPECT_EQ(server.Requests().size(), 1u) << row.name;
  }
}

TEST(NewsSearch, RequestCarriesTheFixedPathQueryAndUserAgent) {
  TinyHttpServer server([](const std::string&) { return TinyHttpServer::Ok(SearchPage("0")); });
  auto filter = Searching(server.Host());
  uint32_t tick = 100;
  // Each Tick call adds 5 to the fake clock, so an OnlineTime of 5 is one step of that clock.
  filter->Tick = [&tick] { return tick += 5; };
  // The mixed-case address with '+' must appear in the query exactly as given, neither lowered nor
  // escaped.
  CheckExternalBlacklist(*filter, "Bob.Smith+x@Example.test");
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string head = server.Requests().front();
  EXPECT_TRUE(head.starts_with("GET /groups?as_epq=Bob.Smith+x@Example.test&safe=images&ie=ISO-8859-1&oe=ISO-8859-1"
                               "&as_ugroup=news.admin.net-abuse.sightings&as_usubject=email&lr=&hl=en HTTP/1.1\r\n"))
      << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)\r\n"), std::string::npos) << head;
  EXPECT_EQ(filter->OnlineTime, 5u);
}

TEST(NewsSearch, NoRequestWithoutSwitchHostOrNetwork) {
  TinyHttpServer server([](const std::string&) { return TinyHttpServer::Ok(SearchPage("3")); });
  const struct {
    const char* name;
    bool switchOn;
    std::string host;
    bool offline;
  } rows[] = {
      {"switch off", false, server.Host(), false},
      {"no search host", true, "", false},
      {"offline", true, server.Host(), true},
  };
  for (const auto& row : rows) {
    auto filter = Searching(row.host, row.switchOn);
    filter->Network.Offline = row.offline;
    CheckExternalBlacklist(*filter, "bob@example.test");
    EXPECT_EQ(filter->SpamIndex, 0) << row.name;
    EXPECT_EQ(filter->OnlineTime, 0u) << row.name;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(NewsSearch, EveryDistinctValidSenderIsSearched) {
  TinyHttpServer server([](const std::string&) { return TinyHttpServer::Ok(SearchPage("1")); });
  auto filter = Searching(server.Host());
  // The display-name form and the upper-case copy name one address and "<>" names none, so two
  // searches are expected.
  filter->SenderAddresses = {"Bob <bob@example.test>", "BOB@example.test", "eve@example.test", "<>"};
  filter->CheckSender();
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_NEAR(filter->SpamIndex, 2 * 0.3, 1e-9) << "one sighting each; a refused MX look-up is no finding";
}

}  // namespace
}  // namespace korvant
