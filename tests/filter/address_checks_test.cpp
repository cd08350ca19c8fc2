// Sender, recipient, URL, route and list checks that need no network (the filter stays
// offline, as one built bare does).
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/pattern.h"
#include "filter/address_checks.h"
#include "filter/spam_filter.h"
#include "filter/text_extraction.h"
#include "rules/address_rules.h"

namespace korvant {
namespace {

// The domain is what follows the last '@' up to the first blank; without '@' the first word is
// returned, and a trailing '@' gives an empty domain.
TEST(AddressHelpers, DomainOfAddress) {
  const struct {
    std::string address, domain;
  } rows[] = {
      {"bob@example.com", "example.com"},
      {"a@b@c.example.org", "c.example.org"},  // what follows the last "@"
      {"bob@example.com (Bob)", "example.com"},
      {"nobody", "nobody"},
      {"Bob Smith", "Bob"},
      {"bob@", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(DomainOfAddress(row.address), row.domain) << row.address;
}

// A quoted local part, a plus tag and mixed case pass; a dotless domain, a blank in the local
// part, a trailing '>' or an empty string fail.
TEST(AddressHelpers, IsValidAddress) {
  const struct {
    std::string address;
    bool valid;
  } rows[] = {
      {"bob@example.com", true},
      {"Bob.Smith+tag@Mail.Example.CO.UK", true},
      {"\"bob\"@example.com", true},
      {"bob@[192.0.2.1]", false},  // "{,1}" is literal text, so the IP branch cannot match this
      {"bob@192.0.2.1", false},
      {"bob@[{,1}1.{,3}2]{,1}", true},  // ... but matches its own literal text
      {"bob@localhost", false},
      {"bob smith@example.com", false},
      {"bob@example.com>", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(IsValidAddress(row.address), row.valid) << row.address;
}

// Only the text from the last '<' up to its '>' is taken, surrounding blanks are trimmed, and
// strict mode refuses a bracketed IP that non-strict mode returns as is.
TEST(AddressHelpers, ExtractSenderAddress) {
  const struct {
    std::string value;
    bool strict;
    std::string address;
  } rows[] = {
      {"Bob Smith <bob@example.com>", true, "bob@example.com"},
      {"<first@example.com>, Eve <eve@example.org>", true, "eve@example.org"},  // up to the last "<"
      {"Eve eve@example.org>", true, ""},                                       // ">" without "<"
      {"  \tplain@example.com \r", true, "plain@example.com"},
      {"bob@[192.0.2.1]", true, ""},
      {"bob@[192.0.2.1]", false, "bob@[192.0.2.1]"},
      {"Bob <>", true, ""},
      {"", true, ""},
  };
  for (const auto& row : rows) {
    // A fresh filter and seen list per row keep one row's state out of the next.
    TSpamFilter filter;
    StringList seen;
    EXPECT_EQ(ExtractSenderAddress(filter, row.value, row.strict, seen), row.address) << row.value;
    EXPECT_EQ(filter.SpamIndex, 0) << "offline: the mail-exchanger test is skipped for " << row.value;
  }
}

// The address is lower-cased and split at '.', '@', '_' and '-'; its pieces are joined by one to
// five arbitrary characters, once in order and once with the domain pieces ahead of the local
// part.
TEST(AddressHelpers, FuzzyAddressPattern) {
  EXPECT_EQ(FuzzyAddressPattern("John.Doe@Example.com"),
            "(john.{1,5}doe.{1,5}example.{1,5}com)|(example.{1,5}com.{1,5}john.{1,5}doe)");
  EXPECT_EQ(FuzzyAddressPattern("a_b@c-d.fi"), "(a.{1,5}b.{1,5}c.{1,5}d.{1,5}fi)|(c.{1,5}d.{1,5}fi.{1,5}a.{1,5}b)");
}

// The prefilter of the hidden-address search may only turn away texts the expression cannot
// match: texts made from the address itself with its separators replaced, letters in either
// case, pieces dropped or doubled, and bytes whose 1252 folding is near ASCII.
TEST(AddressHelpers, MayHoldFuzzyAddressNeverHidesAMatch) {
  // Bytes at or above 0x80 count as non-alphanumeric below, so like the ASCII separators they are
  // replaced by a separator string.
  const std::string alphabet = "abcXYZ019.@-_+\xc4\xe4\x9f\xff";
  const std::vector<std::string> separators = {"", ".", "-", "%40", "=", "/", "\xe4", " at ", "......"};
  PatternModifiers caseless;
  caseless.i = true;
  // A fixed seed makes every run build the same 3000 addresses and texts, so a failure repeats.
  std::mt19937 random(20261214);
  size_t matched = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string address;
    // Addresses are 1 to 12 bytes long; half the texts start with a URL prefix.
    const size_t length = 1 + random() % 12;
    for (size_t i = 0; i < length; ++i) address += alphabet[random() % alphabet.size()];
    std::string text = random() % 2 ? "http://x/?u=" : "";
    for (char c : address) {
      const bool alphaNumeric = std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
      // An ASCII alphanumeric is kept with chance 8 in 9, upper-cased half the time and doubled
      // with chance 1 in 15; any other byte, or a dropped one, becomes a random separator, which
      // may be empty.
      if (alphaNumeric && random() % 9 != 0) {
        text += random() % 2 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        if (random() % 15 == 0) text += c;
      } else {
        text += separators[random() % separators.size()];
      }
    }
    Pattern re(FuzzyAddressPattern(address), caseless);
    // Only texts the expression matches test the prefilter: a false answer from it is an error
    // only where a match exists.
    if (!re.Exec(text)) continue;
    ++matched;
    EXPECT_TRUE(MayHoldFuzzyAddress(text, address)) << "address " << address << " in " << text;
  }
  // More than 500 matching rounds are required so the prefilter check above runs often.
  EXPECT_GT(matched, 500u) << "the texts must often hold the address";
  // A different local part is turned away, while the same pieces in swapped order, upper case and
  // other separators are not.
  EXPECT_FALSE(MayHoldFuzzyAddress("mailto:jane.doe@example.com", "john.doe@example.com"));
  EXPECT_TRUE(MayHoldFuzzyAddress("EXAMPLE-com=JOHN_doe", "john.doe@example.com"));
}

// Longer addresses are searched without the prefilter because their expression might not
// compile; every address up to the bound must compile, so skipping its search skips no error.
TEST(AddressHelpers, FuzzyAddressPatternUpToThePrefilterBoundCompiles) {
  const size_t n = kLongestPrefilteredAddress;
  // Four addresses of exactly n bytes: all dots, all letters, letters and dots alternating, and
  // x's and dashes around one '@', where n/2 + 1 + (n - n/2 - 1) is n.
  const std::vector<std::string> addresses = {std::string(n, '.'), std::string(n, 'a'),
                                              [n] {
                                                std::string a;
                                                while (a.size() < n) a += a.size() % 2 ? "." : "a";
                                                return a;
                                              }(),
                                              std::string(n / 2, 'x') + "@" + std::string(n - n / 2 - 1, '-')};
  PatternModifiers caseless;
  caseless.i = true;
  for (const std::string& address : addresses) {
    ASSERT_EQ(address.size(), n);
    Pattern re(FuzzyAddressPattern(address), caseless);
    // Any throw from Exec on a short text fails the row.
    EXPECT_NO_THROW(re.Exec("text")) << address;
  }
  // One byte over the bound, the prefilter answers true even for an empty text.
  EXPECT_TRUE(MayHoldFuzzyAddress("", std::string(n + 1, 'a'))) << "beyond the bound every text is searched";
}

// CheckRecipientLinks asks the last similar-domains row first and skips the chain when it
// finds nothing: that holds only while every row is the last row's expression with a least
// count at least as high, so a text one row matches the last matches too.
TEST(AddressRules, SimilarDomainsRowsDifferOnlyInTheirLeastCount) {
  using address_rules::kSimilarDomains;
  // stem cuts each pattern before its last '{' and least reads the number after it, stoi stopping
  // at the comma; a row ending {3,} has least 3.
  const auto stem = [](std::string_view p) { return p.substr(0, p.rfind('{')); };
  const auto least = [](std::string_view p) { return std::stoi(std::string(p.substr(p.rfind('{') + 1))); };
  const std::string_view last = kSimilarDomains.back().pattern;
  for (const auto& row : kSimilarDomains) {
    EXPECT_EQ(stem(row.pattern), stem(last)) << row.pattern;
    // Every row must end in an open count, with no upper limit.
    EXPECT_TRUE(row.pattern.ends_with(",}")) << row.pattern;
    EXPECT_GE(least(row.pattern), least(last)) << row.pattern;
  }
  PatternModifiers caseless;
  caseless.i = true;
  std::string joined;
  // For 1 to 12 comma-separated addresses at one domain, each row that matches the joined text
  // must have the last row matching too.
  for (int count = 1; count <= 12; ++count) {
    joined += (joined.empty() ? "" : ",") + std::string("user") + std::to_string(count) + "@Example.com";
    Pattern lastRow(last, caseless);
    const bool lastMatches = lastRow.Exec(joined);
    for (const auto& row : kSimilarDomains) {
      Pattern re(row.pattern, caseless);
      EXPECT_TRUE(!re.Exec(joined) || lastMatches) << row.pattern << " on " << count << " addresses";
    }
  }
}

// index, indicators and senderDomains are what CheckSender alone must leave on a fresh filter.
struct SenderRow {
  const char* name;
  StringList senders;
  StringList contentTypes;
  std::string subject;
  double index;
  StringList indicators;
  StringList senderDomains;
};

TEST(CheckSender, AddressRules) {
  // Worked sums: the group address with its tag in the subject adds -1.25, -0.75 and -0.375,
  // together -2.375, and without the tag only -1.25 remains. Two bounce senders add 0.5 once, and
  // a plain part cancels the -0.6 for an HTML-only free-mail sender.
  const SenderRow rows[] = {
      {"two bounces count once", {"MAILER-DAEMON@example.org", "Mail Delivery <mailerdaemon@example.net>"}, {}, "",
       0.5, {"Sent by a misbehaving client"}, {"example.org", "example.net"}},
      {"free-mail local part ending oddly", {"bob_@hotmail.com"}, {}, "", 0.5,
       {"Address \"bob_@hotmail.com\" is not a valid for hotmail.com -account"}, {"hotmail.com"}},
      {"free-mail sender writing HTML only", {"bob@hotmail.com"}, {"text/html"}, "", -0.6, {}, {"hotmail.com"}},
      {"free-mail sender with a plain part", {"bob@hotmail.com"}, {"text/html", "text/plain"}, "", 0, {}, {"hotmail.com"}},
      {"free-mail check is case-sensitive", {"bob@HOTMAIL.COM"}, {"text/html"}, "", 0, {}, {"hotmail.com"}},
      {"investor account", {"Investor.Relations@example.com"}, {}, "", 1,
       {"Message originates from \"investor\"-account"}, {"example.com"}},
      {"group with its tag in the subject", {"mylist@yahoogroups.com"}, {}, "[mylist] hello", -1.25 - 0.75 - 0.375, {},
       {"yahoogroups.com"}},
      {"group host without tag", {"owner@fans.groups.yahoo.com"}, {}, "hello", -1.25, {}, {"fans.groups.yahoo.com"}},
      {"list software", {"mailman-owner@python.example"}, {}, "", -0.375, {}, {"python.example"}},
      {".biz sender", {"deals@offers.biz"}, {}, "", 0.33, {}, {"offers.biz"}},
      {"same address in two cases counts once", {"Investor@Example.com", "investor@example.COM"}, {}, "", 1,
       {"Message originates from \"investor\"-account"}, {"example.com"}},
      {"invalid addresses are skipped", {"bob@[192.0.2.1]", "Bob", "<>"}, {}, "", 0, {}, {}},
  };
  // Addresses that fail validation add neither score nor domain, and the same address in two cases
  // is counted once.
  for (const SenderRow& row : rows) {
    TSpamFilter filter;
    filter.SenderAddresses = row.senders;
    filter.ContentTypes = row.contentTypes;
    filter.Subject = row.subject;
    filter.CheckSender();
    EXPECT_NEAR(filter.SpamIndex, row.index, 1e-9) << row.name;
    EXPECT_EQ(filter.Indicators, row.indicators) << row.name;
    EXPECT_EQ(filter.SenderDomains, row.senderDomains) << row.name;
  }
}

TEST(CheckSender, BuiltInListGivesBadKarmaPerAddress) {
  // Each sender on the built-in list adds 2.5, here 5.0 for two, and its indicator quotes the
  // address as extracted from the header; the personal Blacklisted flag stays false.
  TSpamFilter filter;
  ASSERT_FALSE(filter.BuiltInBlacklist->empty());
  filter.SenderAddresses = {"Sales <wsup@playful.com>", "news@SendGreatOffers.com"};
  filter.CheckSender();
  EXPECT_DOUBLE_EQ(filter.SpamIndex, 5.0);
  EXPECT_EQ(filter.Indicators, (StringList{"The user \"wsup@playful.com\" has bad karma",
                                           "The user \"news@SendGreatOffers.com\" has bad karma"}));
  EXPECT_FALSE(filter.Blacklisted);
}

struct ListRow {
  const char* name;
  StringList whitelist, blacklist;
  StringList senders;
  bool whitelisted, blacklisted;
};

TEST(CheckSender, PersonalLists) {
  // Blank lines are skipped but a leading blank stays in the expression, an expression that does
  // not compile never matches while later lines still do, and senders that are not valid addresses
  // match nothing, not even '.*'.
  const ListRow rows[] = {
      {"blank lines are skipped", {"", "  \t", "friend@example\\.com"}, {}, {"friend@example.com"}, true, false},
      {"a leading blank is part of the pattern", {" friend"}, {}, {"friend@example.com"}, false, false},
      {"\".*\" whitelists any valid sender", {".*"}, {}, {"anyone@example.org"}, true, false},
      {"\".*\" needs a valid sender", {".*"}, {}, {"<>", "Bob"}, false, false},
      {"a broken line never matches, the next still does", {}, {"([", "spammer"}, {"spammer@example.org"}, false, true},
      {"both lists set both flags", {"example\\.org"}, {"example"}, {"x@example.org"}, true, true},
      {"the second sender is tested too", {}, {"bad\\.example"}, {"good@example.org", "x@bad.example"}, false, true},
  };
  for (const ListRow& row : rows) {
    // The third and fourth constructor arguments are the personal whitelist and blacklist, one
    // expression per line tried on each valid sender; they only set flags, so SpamIndex stays 0 in
    // every row.
    TSpamFilter filter({}, {}, row.whitelist, row.blacklist);
    filter.SenderAddresses = row.senders;
    filter.CheckSender();
    EXPECT_EQ(filter.Whitelisted, row.whitelisted) << row.name;
    EXPECT_EQ(filter.Blacklisted, row.blacklisted) << row.name;
    EXPECT_EQ(filter.SpamIndex, 0) << row.name;
  }
}

TEST(CheckSender, WhitelistedSenderOnTheBuiltInListStillScores) {
  // Being whitelisted sets the flag but still leaves the built-in list's 2.5 and its indicator.
  TSpamFilter filter({}, {}, {"playful"}, {});
  filter.SenderAddresses = {"wsup@playful.com"};
  filter.CheckSender();
  EXPECT_TRUE(filter.Whitelisted);
  EXPECT_DOUBLE_EQ(filter.SpamIndex, 2.5);
  EXPECT_EQ(filter.Indicators, StringList{"The user \"wsup@playful.com\" has bad karma"});
}

TEST(CheckSender, BothListsMatchingGiveTheWhitelistVerdict) {
  // The sender matches both lists; the status line written into the message, its second line, must
  // give the whitelist verdict.
  TSpamFilter filter("From: Friend <friend@example.org>\r\nSubject: hi\r\n\r\nhello\r\n", {}, {"friend@"},
                     {"example"});
  std::string handed;
  // The hooks are stubs: the handed message is captured, debug output dropped, and the handicap
  // check gives no judgement and learns nothing.
  filter.Message = [&handed](const std::string& text, SpamLevel) { handed = text; };
  filter.Debug = [](const std::string&) {};
  filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
  filter.HandicapTeach = [](const std::string&, SpamLevel) {};
  filter.Pipeline.erase(filter.Pipeline.begin());  // no safety copy
  filter.Execute();
  EXPECT_EQ(SplitLines(handed).at(1), "X-KORVANT-Status: THIS MESSAGE IS NOT SPAM (WHITELISTED)");
}

TEST(CheckSender, NoNewsgroupSearchWhileOffline) {
  FilterSwitches switches;
  switches.EnableExternalGoogle = true;
  // External newsgroup search is switched on, but the filter is offline, so no online time is
  // recorded and no indicator added.
  TSpamFilter filter({}, switches);
  filter.Network.NewsSearchHost = "127.0.0.1:9";  // would refuse; must not even be tried
  filter.SenderAddresses = {"bob@example.org"};
  filter.CheckSender();
  EXPECT_EQ(filter.OnlineTime, 0u);
  EXPECT_EQ(filter.OnlineStart, 0u);
  EXPECT_TRUE(filter.Indicators.empty());
}

struct RecipientRow {
  const char* name;
  StringList recipients;
  StringList links;
  std::string subject;
  double index;
  StringList indicators;
  StringList recipientDomains;
};

// Builds one recipient entry listing user1 to userN at same.example, separated by comma and blank.
StringList SameDomainRecipients(int count) {
  std::string to;
  for (int i = 1; i <= count; ++i) to += (i > 1 ? ", " : "") + std::string("user") + std::to_string(i) + "@same.example";
  return {to};
}

TEST(CheckRecipientLinks, Rows) {
  // Each recipient adds 0.00375; six at one domain add 0.0015 each with level (1), twelve add
  // 0.0375 each with level (3). A domain keeps the spelling of its first appearance.
  const RecipientRow rows[] = {
      {"one recipient", {"Bob <bob@example.test>"}, {}, "", 0, {}, {"example.test"}},
      {"two recipients at different domains", {"a@one.example", "b@two.example"}, {}, "", 2 * 0.00375, {},
       {"one.example", "two.example"}},
      {"twelve at one domain", SameDomainRecipients(12), {}, "", 12 * 0.00375 + 12 * 0.0375,
       {"Multiple similar domains for recipients (3)"}, {"same.example"}},
      {"six at one domain", SameDomainRecipients(6), {}, "", 6 * 0.00375 + 6 * 0.0015,
       {"Multiple similar domains for recipients (1)"}, {"same.example"}},
      {"domains keep the case they were written in", {"x@Example.TEST, y@example.test"}, {}, "", 2 * 0.00375, {},
       {"Example.TEST"}},
      {"address hidden in two links",
       {"bob@example.test"},
       {"http://track.example/?u=bob%40example.test", "http://track.example/open/bob-example-test.gif",
        "mailto:bob@example.test"},
       "",
       3.0,
       {"Recipient \"bob@example.test\" found from message - spamtracking HTML-element"},
       {"example.test"}},
      {"address spelled out in the subject", {"bob@example.test"}, {}, "Hi bob at example dot test", 0.15,
       {"Recipient \"bob@example.test\" found on subject line"}, {"example.test"}},
      {"address swapped in the subject", {"bob@example.test"}, {}, "example dot test for bob", 0.3,
       {"Recipient \"bob@example.test\" found on subject line"}, {"example.test"}},
      {"plain address in a cleaned subject is lost", {"bob@example.test"}, {}, "bobexampletest", 0, {},
       {"example.test"}},
  };
  // The spelled-out subject adds 0.15 and the swapped order 0.3, a subject with no separators left
  // matches nothing, and the hidden-link row adds 3.0 under a single indicator.
  for (const RecipientRow& row : rows) {
    TSpamFilter filter;
    filter.Recipients = row.recipients;
    filter.Links = row.links;
    filter.Subject = row.subject;
    filter.CheckRecipientLinks();
    EXPECT_NEAR(filter.SpamIndex, row.index, 1e-9) << row.name;
    EXPECT_EQ(filter.Indicators, row.indicators) << row.name;
    EXPECT_EQ(filter.RecipientDomains, row.recipientDomains) << row.name;
  }
}

TEST(CheckURLs, ShareOfTheText) {
  // The score is the URL's share of the text times 1.25: the 25-byte URL row expects (25 - 1) / 25
  // * 1.25 = 1.2, the 23-byte mixed text 4 / 23 * 1.25, and upper-case schemes or prefixes score
  // nothing.
  const std::string url = "http://example.test/a?b=c";
  const std::string mixed = "see www.Example.com now";
  const struct {
    std::string text;
    double index;
  } rows[] = {
      {url, (url.size() - 1.0) / url.size() * 1.25},
      {mixed, 4.0 / mixed.size() * 1.25},  // " www." only: a capital letter ends the URL
      {"HTTP://EXAMPLE.TEST WWW.EXAMPLE.TEST", 0},
      {"no links here", 0},
  };
  for (const auto& row : rows) {
    TSpamFilter filter;
    CheckURLs(filter, row.text);
    EXPECT_NEAR(filter.SpamIndex, row.index, 1e-9) << row.text;
  }
}

struct RouteRow {
  const char* name;
  StringList received;
  bool blacklistSwitch;
  double before, after;
  StringList indicators;
};

TEST(CheckRoute, WithoutTheNetwork) {
  // Each forged hop adds 0.15 and each localhost mention 0.03, case ignored and on either side of
  // by; two forged hops switch the indicator to the stronger wording. Offline, a starting 2.4
  // passes unchanged.
  const RouteRow rows[] = {
      {"two forged hops", {"from a (may be forged) by b", "from c (May Be Forged) by d"}, false, 0, 0.3,
       {"Route from sender to recipient is propably forged"}},
      {"one forged hop, switch on but offline", {"from a.example (may be forged) by b"}, true, 0, 0.15,
       {"Route from sender to recipient may be forged"}},
      {"localhost three times",
       {"from localhost by x", "from LOCALHOST by y", "from x by localhost"},
       false,
       0,
       0.09,
       {"Route from sender to recipient goes through \"localhost\""}},
      {"offline: no blacklists and no cut", {"from relay.example ([192.0.2.1]) by mx"}, true, 2.4, 2.4, {}},
  };
  for (const RouteRow& row : rows) {
    FilterSwitches switches;
    switches.EnableExternalBlacklist = row.blacklistSwitch;
    TSpamFilter filter({}, switches);
    filter.ReceivedHeaders = row.received;
    filter.SpamIndex = row.before;
    filter.CheckRoute();
    EXPECT_NEAR(filter.SpamIndex, row.after, 1e-9) << row.name;
    EXPECT_EQ(filter.Indicators, row.indicators) << row.name;
  }
}

TEST(CheckRoute, ClosingStepsRunEvenAfterAnError) {
  FilterSwitches switches;
  switches.EnableExternalBlacklist = true;
  TSpamFilter filter({}, switches);
  // Online with the blacklist switch on, CheckRoute reads the clock, which throws here.
  filter.Network.Offline = false;
  filter.Network.DnsServers = "127.0.0.1:9";  // never reached: the clock fails first
  filter.Tick = []() -> uint32_t { throw std::runtime_error("no clock"); };
  filter.ReceivedHeaders = {"from relay.example.test (may be forged) by mx.example.test"};
  // Expected after the throw: the forged hop's 0.15 added and the sum divided by three, (3 + 0.15)
  // / 3 = 1.05, with the indicator kept.
  filter.SpamIndex = 3;
  EXPECT_THROW(filter.CheckRoute(), std::runtime_error);
  EXPECT_EQ(filter.Indicators, StringList{"Route from sender to recipient may be forged"});
  EXPECT_NEAR(filter.SpamIndex, 3.15 / 3, 1e-9);
  // CurrentProc still names the step that was running when the exception left.
  EXPECT_EQ(filter.CurrentProc, "TSpamFilter.CheckRoute");
}

}  // namespace
}  // namespace korvant
