#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "learn/header_tokens.h"
#include "learn/learner.h"
#include "learn/link_hosts.h"
#include "learn/parsed_mime.h"
#include "temp_dir.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

MessageEvidence Message(const std::string& header, const std::string& body) {
  MessageEvidence e;
  e.messageText = header + "\r\n" + body;
  return e;
}

MessageEvidence Body(const std::string& text) {
  return Message("From: a@example.test\r\nSubject: hello\r\n", text + "\r\n");
}

bool Has(const std::vector<std::string>& tokens, const std::string& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// ---- Tokenizer -------------------------------------------------------------------------

TEST(Tokenizer, LongWordEncodedSubjectAndHyphenatedLinkHost) {
  const auto tokens = Tokenize(Message(
      "From: Bank Team <alerts@my-bank-secure.example.com>\r\n"
      "Subject: =?utf-8?B?0JLQsNGIINCy0YvQuNCz0YDRi9GI?= and =?iso-8859-1?Q?gro=DFer_Gewinn?=\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n",
      "Congratulations! Antidisestablishmentarianism is long; "
      "Pneumonoultramicroscopicsilicovolcanoconiosis is longer.\r\n"
      "Visit http://www.my-bank-secure.example.co.uk/login?x=1 now\r\n"));
  EXPECT_TRUE(Has(tokens, "congratulations"));  // 15 letters: a word, not encoded data
  EXPECT_TRUE(Has(tokens, "antidisestablishmentarianism"));  // 28: kept whole
  EXPECT_TRUE(Has(tokens, "long:pneumono"));  // 45: shortened to its beginning
  EXPECT_TRUE(Has(tokens, "subject:ваш"));     // RFC 2047 in UTF-8 and Latin-1, folded
  EXPECT_TRUE(Has(tokens, "subject:выигрыш"));
  EXPECT_TRUE(Has(tokens, "subject:grosser"));  // "ß" case-folds to "ss"
  EXPECT_TRUE(Has(tokens, "subject:gewinn"));
  EXPECT_TRUE(Has(tokens, "url:www.my-bank-secure.example.co.uk"));  // the whole host...
  EXPECT_TRUE(Has(tokens, "url:example.co.uk"));                     // ...and its registrable domain
  EXPECT_TRUE(Has(tokens, "from-domain:my-bank-secure.example.com"));
  EXPECT_TRUE(Has(tokens, "from-domain:example.com"));
  EXPECT_TRUE(Has(tokens, "from-addr:alerts@my-bank-secure.example.com"));
  EXPECT_TRUE(Has(tokens, "from:bank"));
  for (const auto& t : tokens) EXPECT_EQ(t.find("utf-8"), std::string::npos) << t;
}

// A link's host is read past its user, password, port and escapes, and ends at the first
// byte no host name holds.
TEST(LinkHosts, TheHostIsReadOutOfTheWholeAuthority) {
  const struct {
    std::string text;
    std::vector<std::string> hosts;
  } cases[] = {
      {"go http://user:pa%20ss@Mail.Example.COM:8080/x now", {"mail.example.com"}},
      {"ftp://a@b@host.example.com/file", {"host.example.com"}},
      {"HTTPS://Upper.Example.ORG", {"upper.example.org"}},
      {"see www.shop-example.net. or https://under_score.example.org/", {"www.shop-example.net"}},
      {"http://example.com\xe4\xbd\xa0 http://-dash.example.net-/ ", {"example.com", "dash.example.net"}},
      {"xhttp://bad.example http://:@:%_/ https://no-dot/", {}},
      {"http://" + std::string(600, 'a') + ".com http://" + std::string(300, 'b') + ".example.com", {}},
      {"http://" + std::string(245, 'c') + ".example.com/", {std::string(245, 'c') + ".example"}},
      {"http://one.example\thttp://two.example\r\nwww.three.example", {"one.example", "two.example", "www.three.example"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hosts;
    ForEachLinkHost(c.text, [&](std::string_view host) {
      hosts.emplace_back(host);
      return true;
    });
    EXPECT_EQ(hosts, c.hosts) << c.text;
  }
}

TEST(Tokenizer, DecodesEachPartFromItsCharsetAndReadsHtmlAsShown) {
  // KOI8-R "привет мир" (hello world), base64 UTF-8 Japanese, and HTML that hides a word
  // in markup and a style sheet.
  const std::string koi8 = "\xd0\xd2\xc9\xd7\xc5\xd4 \xcd\xc9\xd2";
  const auto tokens = Tokenize(Message(
      "From: x@example.test\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n",
      "--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n" + koi8 +
          "\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
          "5pel5pys6Kqe44Gu44Oh44O844Or\r\n"
          "--b\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n"
          "<html><style>p{color:red}</style><p>Fr<b></b>ee &amp; caf&eacute; ＦＵＬＬ</p></html>\r\n--b--\r\n"));
  for (const char* expected : {"привет", "мир", "日本", "本語", "語の", "メー", "ール", "free", "café", "full",
                               "tag:html", "tag:p", "tag:b", "ctype:text/html", "charset:koi8-r"})
    EXPECT_TRUE(Has(tokens, expected)) << expected;
  EXPECT_FALSE(Has(tokens, "color"));  // style sheets show nothing
  EXPECT_FALSE(Has(tokens, "red"));
}

// Element names repeat on every page, and each comes once as a "tag:" token however often
// and in whatever order: many names that meet in the tokenizer's memory of names, names
// alike in their first eight bytes or differing only in length, names cut at 16 bytes, and
// a token cap reached among them, all in order of first appearance.
TEST(Tokenizer, EachElementNameIsOneTagTokenInTheOrderFirstSeen) {
  std::mt19937 random(5);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::string> names = {"p", "pp", "ppp", "abcdefgh", "abcdefghi", "abcdefghij", "abcdefgh1",
                                    "abcdefghijklmnop", "abcdefghijklmnoq"};
  while (names.size() < 300) {
    std::string name(1 + random() % 20, 'x');
    for (char& c : name) c = letters[random() % letters.size()];
    name[0] = letters[random() % 26];
    names.push_back(name);
  }
  for (const size_t cap : {size_t{5000}, size_t{150}}) {
    std::string html = "<html>";
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
      const std::string& name = names[random() % (i < 1500 ? 40 : names.size())];
      html += "<" + name + " x=1>w ";
      const std::string token = "tag:" + name.substr(0, 16);
      if (std::find(expected.begin(), expected.end(), token) == expected.end()) expected.push_back(token);
    }
    TokenLimits limits;
    limits.maxTokens = cap;
    std::vector<std::string> tags;
    for (const std::string& token : Tokenize(Message("Content-Type: text/html\r\n", html + "\r\n"), limits))
      if (token.starts_with("tag:") && token != "tag:html") tags.push_back(token);
    if (cap < expected.size()) expected.resize(tags.size());
    EXPECT_EQ(tags, expected) << "cap " << cap;
  }
}

// A relay's address is read by hand as sscanf("%3u.%3u.%3u.%3u") read it before: the
// relay tokens already learned depend on which addresses count.
TEST(Tokenizer, RelayAddressesAreReadAsScanfReadsThem) {
  const auto scanf = [](const std::string& text) -> std::optional<std::array<unsigned, 4>> {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u", &a, &b, &c, &d) < 4) return std::nullopt;
    if (a > 255 || b > 255 || c > 255 || d > 255) return std::nullopt;
    return std::array<unsigned, 4>{a, b, c, d};
  };
  std::vector<std::string> texts = {
      "1.2.3.4", "255.255.255.255", "256.1.1.1", "1.2.3.256", "001.02.3.4", "1.2.3", "1.2.3.", "1..2.3",
      "1234.1.1.1", "1.2.3.4567", " 1. 2.\t3.\n4", "+1.+2.+3.+4", "-0.-00.0.0", "-1.2.3.4", "+255.1.1.1",
      "+-1.2.3.4", "1 .2.3.4", "\v1.\f2.\r3. 4]", "a1.2.3.4", "1.2.3.4x", std::string("1.2\0.3.4", 8),
      std::string("1.2.3.\0" "4", 8), "\xa0" "1.2.3.4", "", ".", "-", "+", "999.9.9.9", "09.08.07.06"};
  std::mt19937 random(11);
  // Mostly digits and dots, so many texts hold four numbers.
  const std::string alphabet = std::string("01234567890123456789......  +-\t\nx\xa0", 34) + std::string(1, '\0');
  const auto pick = [&](std::string_view from) { return from[random() % from.size()]; };
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      for (size_t n = random() % 17; n > 0; --n) text += pick(alphabet);
    } else {
      // Four numbers of up to four digits, with now and then a blank, a sign or a wrong separator.
      for (int field = 0; field < 4; ++field) {
        if (field > 0) text += random() % 8 ? '.' : pick(alphabet);
        if (random() % 6 == 0) text += pick(" \t+-");
        for (size_t n = random() % 5; n > 0; --n) text += pick("0123456789");
      }
    }
    texts.push_back(text.substr(0, 16));
  }
  for (const std::string& text : texts) EXPECT_EQ(DottedQuadAt(text), scanf(text)) << '"' << text << '"';
}

TEST(Tokenizer, RouteHeadersAreNoEvidence) {
  const auto tokens = Tokenize(Message(
      "X-KORVANT-Received: from pop.provider.example\r\n\tby KORVANT; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
      "Received: from mx1.provider.example (mx1.provider.example [198.51.100.1]) by store.provider.example\r\n"
      "Received: from relay.sender.example (dsl-1.isp.example [203.0.113.9]) by mx1.provider.example\r\n"
      "Received: from inside (localhost [127.0.0.1]) by relay.sender.example\r\n"
      "Received: from laptop (host [192.0.2.77]) by relay.sender.example\r\n"
      "List-Post: <mailto:list@lists.example>\r\nList-Id: the list\r\nX-Status: RO\r\n"
      "X-Spam-Status: No\r\nReturn-Path: <bounce@lists.example>\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
      "X-Mailer: Mailer 5.1\r\nX-Tracking: abc123 promo\r\nFrom: a@b.example\r\nSubject: s\r\n",
      "text\r\n"));
  EXPECT_TRUE(Has(tokens, "relay-net:203.0"));      // the relay that handed it to the provider
  EXPECT_TRUE(Has(tokens, "relay-domain:isp.example"));
  EXPECT_TRUE(Has(tokens, "relay-net:192.0"));      // and the hop before it
  EXPECT_FALSE(Has(tokens, "relay-net:198.51"));    // the provider's own hop
  EXPECT_FALSE(Has(tokens, "relay-net:127.0"));
  EXPECT_TRUE(Has(tokens, "x-mailer:5.1") || Has(tokens, "x-mailer:mailer"));
  EXPECT_TRUE(Has(tokens, "header:x-tracking"));
  EXPECT_TRUE(Has(tokens, "x-tracking:promo"));
  EXPECT_FALSE(Has(tokens, "x-tracking:abc123"));  // numbered values are ids
  for (const auto& t : tokens) {
    for (const char* route : {"list-", "x-status", "x-spam", "return-path", "date", "x-korvant", "received"})
      EXPECT_EQ(t.find(route), std::string::npos) << t;
  }
}

// The rules parse the message with GMime's default options and the learner reads their
// tree; its tokens must be those of its own parse, including where options decode
// differently: 8-bit header bytes (code page 1252 for the learner), an encoded word in a
// charset or in a boundary parameter, and a text GMime cannot take.
TEST(Tokenizer, TheRulesParseGivesTheTokensOfTheReadersOwn) {
  const std::string parts =
      "--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n\xd0\xd2\xc9\xd7\xc5\xd4\r\n"
      "--b\r\nContent-Type: text/html; charset=\"=?us-ascii?Q?iso-8859-1?=\"\r\n\r\n<p>caf\xe9</p>\r\n--b--\r\n";
  const MessageEvidence cases[] = {
      Message("From: Ren\xe9 <r@example.test>\r\nSubject: caf\xe9 \x9ako\x9a\x61\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/alternative; boundary=\"b\"\r\n",
              parts),
      Message("From: r@example.test\r\nSubject: =?iso-8859-1?Q?caf=E9?=\r\n"
              "Content-Type: multipart/mixed; boundary=\"=?x-unknown?Q?b?= \xe9\"\r\n",
              "--=?x-unknown?Q?b?= \xe9\r\nContent-Type: text/plain\r\n\r\nhidden words\r\n" + parts),
      Message("Subject: plain\r\n", "just text\r\n"),
      Body("no MIME at all"),
      {"not a header line\r\n\r\nbody words\r\n", {}, nullptr, {}, {}},
  };
  for (const MessageEvidence& own : cases) {
    MessageEvidence shared = own;
    shared.parsed = std::make_shared<const ParsedMime>(own.messageText);
    EXPECT_EQ(Tokenize(shared), Tokenize(own)) << own.messageText;
  }
  MessageEvidence latin = cases[0];
  latin.parsed = std::make_shared<const ParsedMime>(latin.messageText);
  const auto tokens = Tokenize(latin);
  EXPECT_TRUE(Has(tokens, "subject:škoša")) << "8-bit header bytes read as code page 1252";
  EXPECT_TRUE(Has(tokens, "привет"));
  EXPECT_TRUE(Has(tokens, "café"));
}

TEST(Tokenizer, HostileInputIsBoundedAndStillTokenized) {
  struct Case {
    const char* name;
    std::string header;
    std::string body;
  };
  std::string manyCjk;
  for (uint32_t c = 0x4E00; manyCjk.size() < (size_t{3} << 20); c = c == 0x9FFF ? 0x4E00 : c + 1) {
    manyCjk += static_cast<char>(0xE0 | (c >> 12));
    manyCjk += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    manyCjk += static_cast<char>(0x80 | (c & 0x3F));
  }
  std::string manyWords;
  for (int i = 0; i < 1000000; ++i) manyWords += "w" + std::to_string(i) + " ";
  const Case cases[] = {
      {"invalid UTF-8", "Content-Type: text/plain; charset=utf-8\r\n", "bad \xff\xfe\xc3 bytes caf\xe9 ok"},
      {"lying label", "Content-Type: text/plain; charset=shift_jis\r\n", "caf\xe9 na\xefve r\xe9sum\xe9 words"},
      {"unknown charset", "Content-Type: text/plain; charset=x-no-such-set\r\n", "plain words caf\xe9"},
      {"10 MB word", "", std::string(size_t{10} << 20, 'a') + " tail"},
      {"many CJK characters", "Content-Type: text/plain; charset=utf-8\r\n", manyCjk},
      {"a million words", "", manyWords},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto tokens = Tokenize(Message("From: a@example.test\r\nSubject: s\r\n" + c.header, c.body));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(tokens.size(), TokenLimits{}.maxTokens) << c.name;
    EXPECT_GT(tokens.size(), 3u) << c.name;
    EXPECT_LT(seconds, 5.0) << c.name;  // bounded, with room for a busy machine
    for (const auto& t : tokens) EXPECT_LE(t.size(), 300u) << c.name;
  }
  // The learner reads the hashes: the same tokens, in the same order, under the same cap.
  std::vector<uint64_t> expected;
  for (const std::string& token : Tokenize(Body(manyWords))) expected.push_back(TokenHash(token));
  EXPECT_EQ(TokenHashes(Body(manyWords)), expected);
}

// ---- Classifier ------------------------------------------------------------------------

TEST(Classifier, TokenProbabilityShrinksTowardsUnsureWhenRare) {
  struct Case {
    TokenCounts counts;
    double low, high;
  } cases[] = {
      {{0, 0}, 0.53, 0.54},        // never seen: the assumed value
      {{1, 0}, 0.6, 0.95},         // once in spam: leaning, not certain
      {{50, 0}, 0.99, 1.0},        // often in spam only
      {{0, 50}, 0.0, 0.01},        // often in ham only
      {{10, 10}, 0.49, 0.51},      // both alike (equal class sizes)
  };
  for (const Case& c : cases) {
    const double f = TokenSpamProbability(c.counts, 100, 100);
    EXPECT_GE(f, c.low) << c.counts.spam << "/" << c.counts.ham;
    EXPECT_LE(f, c.high) << c.counts.spam << "/" << c.counts.ham;
  }
  // Ratios, not raw counts: 10 of 20 spam weighs as 100 of 200 ham.
  EXPECT_NEAR(TokenSpamProbability({10, 100}, 20, 200), 0.5, 0.01);
}

TEST(Classifier, ChiSquareCombining) {
  EXPECT_NEAR(ChiSquareTail(0, 10), 1.0, 1e-12);
  EXPECT_NEAR(ChiSquareTail(2, 2), std::exp(-1.0), 1e-12);  // two degrees: e^(-x/2)
  const std::vector<TokenCounts> spammy(20, TokenCounts{40, 0});
  const std::vector<TokenCounts> hammy(20, TokenCounts{0, 40});
  std::vector<TokenCounts> mixed(spammy);
  mixed.insert(mixed.end(), hammy.begin(), hammy.end());
  EXPECT_GT(SpamProbability(spammy, 50, 50), 0.99);
  EXPECT_LT(SpamProbability(hammy, 50, 50), 0.01);
  EXPECT_NEAR(SpamProbability(mixed, 50, 50), 0.5, 0.05);  // conflicting evidence stays unsure
  EXPECT_EQ(SpamProbability({}, 50, 50), 0.5);
}

// ---- Store -----------------------------------------------------------------------------

TEST(TokenStore, SameMessageCountsOnceMovesBetweenClassesAndIsForgottenExactly) {
  TempDir dir;
  TokenStore store(dir.File("L.DB"));
  const std::vector<uint64_t> hashes = {TokenHash("a"), TokenHash("b")};
  EXPECT_EQ(store.Learn("d1", hashes, MessageClass::Spam), LearnResult::Learned);
  EXPECT_EQ(store.Learn("d1", hashes, MessageClass::Spam), LearnResult::AlreadyKnown);
  EXPECT_EQ(store.Totals().spamMessages, 1u);
  EXPECT_EQ(store.CountsOf(hashes)[0].spam, 1u);

  EXPECT_EQ(store.Learn("d1", hashes, MessageClass::Ham), LearnResult::Relearned);
  EXPECT_EQ(store.Totals().spamMessages, 0u);
  EXPECT_EQ(store.Totals().hamMessages, 1u);
  EXPECT_EQ(store.CountsOf(hashes)[1].spam, 0u);
  EXPECT_EQ(store.CountsOf(hashes)[1].ham, 1u);

  EXPECT_TRUE(store.Forget("d1"));
  EXPECT_FALSE(store.Forget("d1"));
  EXPECT_EQ(store.Totals().hamMessages, 0u);
  EXPECT_EQ(store.Totals().tokens, 0u);
}

TEST(TokenStore, CountsSurviveReopeningAndAnotherWritersChangesArePickedUp) {
  TempDir dir;
  TokenStore reader(dir.File("L.DB"));
  {
    TokenStore writer(dir.File("L.DB"));  // as `korvant learn` beside a running daemon
    writer.Learn("d1", {TokenHash("x")}, MessageClass::Spam);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the reader looks again every 2 s
  EXPECT_EQ(reader.Totals().spamMessages, 1u);
  EXPECT_EQ(reader.CountsOf({TokenHash("x")})[0].spam, 1u);
  TokenStore reopened(dir.File("L.DB"));
  EXPECT_EQ(reopened.Totals().spamMessages, 1u);
}

// Reopening reads the counts back in one pass over the table; every token must come back
// with its own counts, the zero hash and hashes with the top bit set (negative in the
// file) among them, and a token learned nowhere must stay unseen.
TEST(TokenStore, ReopeningReadsBackEveryTokensCountsExactly) {
  TempDir dir;
  std::mt19937_64 random(7);
  std::map<uint64_t, TokenCounts> expected;
  {
    TokenStore store(dir.File("L.DB"));
    for (int message = 0; message < 40; ++message) {
      std::vector<uint64_t> hashes = {0, ~0ull, 1ull << 63, 12345};
      for (int i = 0; i < 300; ++i) hashes.push_back(random() % 2 ? random() : random() % 500);
      std::sort(hashes.begin(), hashes.end());
      hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
      const MessageClass cls = message % 3 == 0 ? MessageClass::Ham : MessageClass::Spam;
      ASSERT_EQ(store.Learn("d" + std::to_string(message), hashes, cls), LearnResult::Learned);
      for (uint64_t hash : hashes) ++(cls == MessageClass::Spam ? expected[hash].spam : expected[hash].ham);
    }
  }
  TokenStore reopened(dir.File("L.DB"));
  std::vector<uint64_t> asked;
  for (const auto& [hash, counts] : expected) asked.push_back(hash);
  asked.push_back(424242424242ull);  // never learned
  const std::vector<TokenCounts> counts = reopened.CountsOf(asked);
  ASSERT_EQ(counts.size(), asked.size());
  for (size_t i = 0; i + 1 < asked.size(); ++i) {
    EXPECT_EQ(counts[i].spam, expected[asked[i]].spam) << asked[i];
    EXPECT_EQ(counts[i].ham, expected[asked[i]].ham) << asked[i];
  }
  EXPECT_EQ(counts.back().spam + counts.back().ham, 0u);
  EXPECT_EQ(reopened.Totals().tokens, expected.size());
}

TEST(TokenStore, RefusesFilesItCannotServeWithAClearReason) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;
  } cases[] = {
      {"text file", [](const std::string& p) { std::ofstream(p) << std::string(5000, 'x'); }, "not a learning database"},
      {"newer schema",
       [](const std::string& p) {
         { TokenStore store(p); }
         std::system(("sqlite3 '" + p + "' 'PRAGMA user_version=7'").c_str());
       },
       "newer version"},
      {"other database",
       [](const std::string& p) { std::system(("sqlite3 '" + p + "' 'CREATE TABLE t(x)'").c_str()); },
       "not a learning database"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(c.name);
    c.make(path);
    const auto before = fs::file_size(path);
    try {
      TokenStore store(path);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const LearnStoreError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(fs::file_size(path), before) << c.name << " was changed";
  }
}

TEST(Learner, SilentUntilEnoughOfBothClassesThenScoresManyReadersWhileLearning) {
  TempDir dir;
  LearnerOptions options;
  options.minSpamMessages = options.minHamMessages = 3;
  Learner learner(dir.File("L.DB"), options);
  auto spam = [](int i) { return Body("viagra casino winner prize " + std::to_string(i) + "xyz"); };
  auto ham = [](int i) { return Body("meeting agenda minutes project " + std::to_string(i) + "abc"); };
  for (int i = 0; i < 3; ++i) learner.Learn("s" + std::to_string(i), spam(i), MessageClass::Spam);
  for (int i = 0; i < 2; ++i) learner.Learn("h" + std::to_string(i), ham(i), MessageClass::Ham);
  EXPECT_FALSE(learner.SpamProbability(spam(9)).has_value());
  learner.Learn("h2", ham(2), MessageClass::Ham);
  EXPECT_GT(*learner.SpamProbability(spam(9)), 0.9);
  EXPECT_LT(*learner.SpamProbability(ham(9)), 0.1);

  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 7; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        if (*learner.SpamProbability(spam(9)) < 0.9) ++wrong;
      }
    });
  }
  for (int i = 10; i < 60; ++i) learner.Learn("s" + std::to_string(i), spam(i), MessageClass::Spam);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(learner.Totals().spamMessages, 53u);
}

TEST(MessageDigest, IgnoresOurHeadersTheSubjectAndTheFinalDot) {
  const std::string original = "From: a@b\r\nSubject: Hi\r\n\r\nbody\r\n";
  const std::string stored =
      "X-KORVANT-Status: THIS MESSAGE IS DEFINETLY SPAM (INDEX=5.00)\r\nX-KORVANT-Indicator: x\r\n"
      "From: a@b\r\nSubject: [SPAM !!!] \"Hi\"\r\n\r\nbody\r\n.\r\n";
  EXPECT_EQ(MessageDigest(original), MessageDigest(stored));
  EXPECT_NE(MessageDigest(original), MessageDigest("From: a@b\r\nSubject: Hi\r\n\r\nbody!\r\n"));
}

}  // namespace
}  // namespace korvant
