// MIME parsing and text extraction: fixtures through ParseParts and CheckParts, the text
// helpers on their own, and malformed or huge input that must neither crash nor hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/pattern.h"
#include "base/text.h"
#include "filter/mime_reader.h"
#include "filter/spam_filter.h"
#include "filter/text_extraction.h"
#include "rules/body_rules.h"
#include "mime_test_support.h"

namespace korvant {
namespace {

using test::Expect;
using test::Field;
using test::FixtureRow;

const std::string kBase64Indicator = "Message has Base64-encoded text";
const std::string kHtmlOnly = "Message is HTML-posting with no plaintext version";

void ParseAndCheckParts(TSpamFilter& filter) {
  filter.ParseParts();
  filter.CheckParts();
}

TEST(MimeFixtures, ParsePartsAndCheckParts) {
  const std::vector<FixtureRow> rows = {
      // TEXT/PLAIN is no "text/": the fallback takes the raw body without the final "." line.
      {"capitals_content_type.eml", {}, 0,
       {{Field::RawBody, Expect::Equals, "Hello capital world\r\n"},
        {Field::ContentTypes, Expect::Equals, "text/plain"},
        {Field::Subject, Expect::Equals, "capitals"}}},
      {"punctuation_only.eml", {}, 0, {{Field::RawBody, Expect::Equals, "!!! ??? ---\r\n"}}},
      {"base64_two_parts.eml", {kBase64Indicator}, 0.5 + 0.3,
       {{Field::RawBody, Expect::Equals, "\r\nfirst secret offer\r\nsecond secret offer"},
        {Field::ContentTypes, Expect::Equals, "multipart/mixed|text/plain|text/plain"}}},
      // Three characters of Base64 give nothing, neither in the part nor in the fallback.
      {"base64_short.eml", {}, 0, {{Field::RawBody, Expect::Equals, ""}}},
      {"links.eml", {}, 0,
       {{Field::Links, Expect::Equals, "http://example.com/a|mailto:x@y.com"},
        {Field::RawBody, Expect::Contains, "HTTP://shout.example"},
        {Field::RawBody, Expect::Contains, "See  and  (twice)"},
        {Field::RawBody, Expect::Lacks, "bob@example.org"},
        {Field::RawBody, Expect::Lacks, "mailto"}}},
      {"bare_address_kept.eml", {}, 0,
       {{Field::Links, Expect::Equals, ""}, {Field::RawBody, Expect::Contains, "Write to bob@example.org or"}}},
      {"sender_headers.eml", {}, 0,
       {{Field::SenderAddresses, Expect::Equals,
         "Alice Example|sender@example.com|reply@example.com|<bounce@example.com>"}}},
      {"received_headers.eml", {}, 0,
       {{Field::ReceivedHeaders, Expect::Equals, "from a.example by b.example with SMTP|from caps.example"},
        {Field::Recipients, Expect::Equals, "one@example.com, two@example.com|three@example.com|four@example.com"},
        {Field::SenderAddresses, Expect::Equals, "last@example.com"}}},
      {"header_without_end.eml", {}, 0,
       {{Field::ReceivedHeaders, Expect::Equals, ""}, {Field::Recipients, Expect::Equals, "one@example.com"}}},
      {"habeas_exact.eml", {}, 0, {{Field::Habeas, Expect::Equals, "true"}}},
      {"habeas_altered.eml", {}, 0, {{Field::Habeas, Expect::Equals, "false"}}},
      {"habeas_reordered.eml", {}, 0, {{Field::Habeas, Expect::Equals, "false"}}},
      // "Text/HTML" holds no "text/": the body comes from the fallback.
      {"html_only.eml", {kHtmlOnly}, 0.6,
       {{Field::ContentTypes, Expect::Equals, "text/html"},
        {Field::RawBody, Expect::Equals, "<b>Cheap offer now</b>\r\n"}}},
      // Containers count as parts; attachments and non-text parts give no text; a part
      // without Content-Type loses its header lines.
      {"parts_in_order.eml", {}, 0,
       {{Field::ContentTypes, Expect::Equals,
         "multipart/mixed|multipart/alternative|text/plain|text/html|text/plain|text/plain|application/octet-stream"},
        {Field::RawBody, Expect::Equals, "\r\nplain version\r\n<i>html version</i>\r\nuntyped part text\r\n"}}},
      {"encoded_subject.eml", {}, 0,
       {{Field::Subject, Expect::Equals,
         "Gr\xFC\xDF" "e aus\x80 and =?utf-8?B?w6k=?= =?koi8-r?Q?x?= end"}}},
  };
  for (const FixtureRow& row : rows) test::CheckFixtureRow("mime", row, ParseAndCheckParts);
}

TEST(MimeText, EncodedWordsKeepTheirBytes) {
  struct Row {
    std::string raw;
    std::string decoded;
  };
  const std::vector<Row> rows = {
      {"plain text", "plain text"},
      {"=?iso-8859-1?q?a_b=3D?=", "a b="},
      {"=?WINDOWS-1252?b?gA==?=", "\x80"},
      {"=?iso-8859-1?Q?a?= \t =?iso-8859-1?Q?b?=", "ab"},   // blanks between two words go
      {"=?us-ascii?Q?a?= =?iso-8859-1?Q?b?=", "=?us-ascii?Q?a?= b"},
      {"=?iso-8859-1?X?a?=", "=?iso-8859-1?X?a?="},
      {"broken =?iso-8859-1?Q?a", "broken =?iso-8859-1?Q?a"},
  };
  for (const Row& row : rows) EXPECT_EQ(DecodeHeaderWords(row.raw), row.decoded) << row.raw;
  EXPECT_EQ(UnfoldHeaderValue(" Text/HTML;\r\n charset=x\r\n"), "Text/HTML; charset=x");
}

TEST(MimeText, NormalizeText) {
  struct Row {
    std::string input;
    bool score;
    bool whitespaceOnly;
    std::string output;
    double delta;
  };
  const std::vector<Row> rows = {
      {"  a \t\r\n b\f\fc  ", false, true, "a b c", 0},
      {"> quoted: it's fine, isn't it?\r\nyes", false, false, "quoted its fine isnt it yes", 0},
      {"B\xE4r \xD6l", false, false, "B\xE4r \xD6l", 0},
      // Nine dots removed from 19 characters.
      {"a.b.c.d.e.f.g.h.i.j", true, false, "abcdefghij", 9.0 / 19},
      {"Wow!!! great...", true, false, "Wow great", 0.05 + 0.025},
      // One hyphen in 30 characters is a small share and lowers the index.
      {"please send me an e-mail today", true, false, "please send me an email today", -1.0 / 30},
      // The URL share (" http://x.example/a " of 26 characters), then "x.e" joined.
      {"see http://x.example/a now", true, false, "see http xexample a now", 19.0 / 26 * 1.25 - 1.0 / 26},
  };
  for (const Row& row : rows) {
    TSpamFilter filter;
    EXPECT_EQ(NormalizeText(filter, row.input, row.score, row.whitespaceOnly), row.output) << row.input;
    EXPECT_NEAR(filter.SpamIndex, row.delta, 1e-9) << row.input;
    EXPECT_TRUE(filter.Indicators.empty()) << row.input;
  }
}

// Written out for speed, these must give what their expressions give. The text holds every
// pair of bytes, runs of three, 1252 case pairs (\xC4\xE4 folds, so the run collapses under
// i) and marks in chains ("a.b.c" needs two replacing passes).
TEST(MimeText, WrittenOutStepsAreTheirExpressions) {
  std::string text;
  for (int a = 1; a < 256; a += 3)
    for (int b = 1; b < 256; b += 5) text += {static_cast<char>(a), static_cast<char>(b), static_cast<char>(b), ' '};
  text += "!!! ,,,a__ \xC4\xE4\xC4 \x8A\x9A\x9A .. a.b.c x-y--z 1,2!3?Q*r \t\r\n\f  end.";
  PatternModifiers caseless;
  caseless.i = true;
  EXPECT_EQ(CollapseRepeatedNonWord(text), Pattern(R"re((\W)\1+)re", caseless).Replace(text, "$1"));
  EXPECT_EQ(CollapseWhitespace(text), Pattern(R"re((\ |\t|\n|\r|\f){1,})re", caseless).Replace(text, " "));

  caseless.g = false;
  Pattern mark(R"re(([a-z0-9])[\!\?\.\,\-\*]([a-z0-9]))re", caseless);
  std::string repeated = text;
  for (std::string next = mark.Replace(repeated, "$1$2"); next != repeated; next = mark.Replace(repeated, "$1$2"))
    repeated = next;
  EXPECT_EQ(RemoveMarksBetweenLetters(text), repeated);

  const std::string prose = text + " there these their them then the she shed a an and ands x1 ab_ aB " +
                            "about\xE9 \xE9" "after. zz (as) is-it it's abcd  q\tz\n" + "one " + "two";
  for (const std::string& sample : {text, prose, std::string(" a"), std::string("a "), std::string(" ")}) {
    EXPECT_EQ(RemoveShortEnglishWords(sample), Pattern(body_rules::kShortEnglishWords).Replace(sample, " "));
    EXPECT_EQ(RemoveCommonEnglishWords(sample), Pattern(body_rules::kCommonEnglishWords).Replace(sample, " "));
  }
}

// The English hint's count in one walk must be what the two removals one after the other
// take out: short and common words side by side with gaps of one and more, at both ends,
// next to capitals, digits, underscores and letters above 127, which end no run.
TEST(MimeText, EnglishWordsRemovedCountsBothRemovalsInOrder) {
  const std::vector<std::string> pieces = {"the", "a", "an", "and", "about", "after", "there", "their", "then",
                                           "could", "Could", "x1", "ab_", "aB", "abcd", "zz", " ", " ", "  ", ".", ",",
                                           "\xE9", "\n", "'", "Z", "9", "_"};
  std::mt19937 random(23);
  std::uniform_int_distribution<size_t> count(0, 24);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < 40000; ++i) {
    std::string text;
    for (size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
    const std::string rest = RemoveCommonEnglishWords(RemoveShortEnglishWords(text));
    ASSERT_EQ(EnglishWordsRemoved(text), text.size() - rest.size()) << text;
  }
  // A common word behind short ones: it stands between the blanks their removals left.
  EXPECT_EQ(EnglishWordsRemoved(" a about an "), std::string(" a about an ").size() - 1);
}

// Link removal tries an address only where its run of address characters begins and skips
// to where the next match can start; it must remove what the expression tried at every byte
// removes: in whole messages, and in many short texts made of the bytes that matter.
TEST(MimeText, LinkRemovalTakesWholeAddresses) {
  PatternModifiers lines;
  lines.s = false;
  Pattern everyByte(
      R"re(((https?|ftp)\:\/\/[A-Za-z0-9\?\.\,\&\#\;\:\=\/\@]+)|((mailto:)*[A-Za-z0-9\.\-\_\$]+\@[A-Za-z0-9\.\-\_]+))re",
      lines);
  for (const std::string body :
       {"xmailto:a@b.c a@b.c$d@e.f http://h.example/p?q=1 long.words_and$more@host.example\r\n"
        "ok mailto:mailto:z@q.r a@b@c see http://u@v.w/x end @lone $@x.y\r\n",
        "no address: http://a.example/x and https://b.example/y?z=1, ftp://c.example\r\n"}) {
    TSpamFilter filter("Subject: s\r\nContent-Type: text/plain\r\n\r\n" + body + ".\r\n");
    ParseAndCheckParts(filter);
    EXPECT_EQ(filter.RawBody, everyByte.Replace(body, "")) << body;
  }

  std::mt19937 random(20261213);
  const std::string_view alphabet = "httpsftpmailto:/@.$-_ x\n";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  TSpamFilter filter;
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += alphabet[pick(random)];
    ASSERT_EQ(RemoveLinks(filter, text), everyByte.Replace(text, "")) << text;
  }
}

// The sender and folded header lists compare a line's name only where its first colon
// stands; they must hold what testing every name as a caseless prefix of the line gives,
// on header blocks of the names, near-names, misplaced colons and spaces, and long lines.
TEST(MimeText, HeaderListsMatchNamesAsPrefixes) {
  const std::vector<std::string_view> senderNames = {"From", "Sender", "Reply-To", "ReplyTo", "ReceiptTo", "Receipt-To",
                                                     "X-RCPT-TO", "RCPT-TO", "RCPTTO", "Return-Path", "ReturnPath"};
  const std::vector<std::string_view> foldedPrefixes = {"Received: ", "To: ", "CC: ", "BCC: "};
  const auto expectedSenders = [&senderNames](std::string_view block) {
    StringList values;
    TextLineReader lines(block);
    for (std::string_view line; lines.Next(line) && !line.empty();)
      for (std::string_view name : senderNames)
        if (line.size() > name.size() + 1 && StartsWithCaseless(line, name) && line.substr(name.size(), 2) == ": ") {
          if (std::string value = Trim(line.substr(name.size() + 1)); !value.empty()) values.push_back(value);
          break;
        }
    return values;
  };
  // Which list each header line starts, by its prefix (continuations and other lines: none).
  const auto expectedFolded = [&foldedPrefixes](std::string_view line) -> int {
    for (size_t i = 0; i < foldedPrefixes.size(); ++i)
      if (StartsWithCaseless(line, foldedPrefixes[i])) return i == 0 ? 0 : 1;
    return -1;
  };
  std::mt19937 random(20261215);
  const std::vector<std::string_view> starts = {"From", "fROM", "Sender", "reply-to", "ReplyTo", "RECEIPTTO", "Receipt-To",
                                                "X-RCPT-TO", "rcpt-to", "RcptTo", "Return-Path", "returnpath", "Received",
                                                "RECEIVED", "To", "to", "Cc", "bcc", "BCC", "X-From", "From-X", "Subject",
                                                "Receive", "T", ""};
  const std::vector<std::string_view> middles = {": ", ":", " : ", "::", ": :", ":  ", " ", ":\t", ""};
  const std::vector<std::string_view> values = {"a@b.example", "To: c@d.example", "", " spaced ", "x:y", "From: e@f"};
  const auto pick = [&random](const auto& list) {
    return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(random)];
  };
  for (int round = 0; round < 2000; ++round) {
    std::string block;
    std::vector<int> starting;  // per header line (not continuation) the list it opens
    for (int line = 0; line < 8; ++line) {
      std::string text = std::string(pick(starts)) + std::string(pick(middles)) + std::string(pick(values));
      if (random() % 5 == 0) text += std::string(40 + random() % 40, 'z');
      if (random() % 6 == 0 && !block.empty()) text = " " + text;  // a continuation
      if (text.empty()) text = "X";
      block += text + "\r\n";
    }
    TSpamFilter filter(block + "\r\nbody\r\n.\r\n");
    filter.ParseParts();
    ASSERT_EQ(filter.SenderAddresses, expectedSenders(block)) << block;
    // Folded lists: each opening line's value with its continuations, as the filter joins them.
    StringList received, recipients;
    int list = -1;
    std::string value;
    const auto finish = [&] {
      if (list >= 0 && !value.empty())
        (list == 0 ? received : recipients).push_back(NormalizeText(filter, value, false, true));
    };
    TextLineReader lines(block);
    for (std::string_view line; lines.Next(line);) {
      if (line[0] == ' ') {
        if (list >= 0) value.append("  ").append(line);
        continue;
      }
      finish();
      list = expectedFolded(line);
      value = list < 0 ? std::string() : Trim(line.substr(line.find(':') + 1));
    }
    finish();
    ASSERT_EQ(filter.ReceivedHeaders, received) << block;
    ASSERT_EQ(filter.Recipients, recipients) << block;
  }
}

// Link collection starts each search where the next link can first start; it must collect
// what a search on from every match's end collects, in the same order.
TEST(MimeText, LinkCollectionFindsWhatASearchFromEveryByteFinds) {
  PatternModifiers lines;
  lines.s = false;
  Pattern link(
      R"re(((https?|ftp)\:\/\/[A-Za-z0-9\?\.\,\&\#\;\:\=\/\@\%\(\)]+)|(mailto:[A-Za-z0-9\.\-\_\$]+\@[A-Za-z0-9\.\-\_]+))re",
      lines);
  const auto expected = [&link](std::string_view body) {
    StringList links;
    for (bool match = link.Exec(body); match; match = link.ExecNext()) {
      std::string found = LowerCase(link.Match());
      if (std::find(links.begin(), links.end(), found) == links.end()) links.push_back(found);
    }
    return links;
  };
  std::mt19937 random(20261214);
  const std::vector<std::string_view> pieces = {"http://", "https://", "ftp://", "mailto:", "HTTP://", "Mailto:", "ht",
                                                "tp", "s", "://", ":", "/", "@", ".", "$", "-", "_", "%", "(", "a",
                                                "B", "x1", " ", "\n"};
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    for (int i = 0; i < 24; ++i) body += pieces[pick(random)];
    TSpamFilter filter("Subject: s\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n.\r\n");
    GetTextContent(filter);
    ASSERT_EQ(filter.Links, expected(filter.ExtractedBody)) << body;
  }
}

TEST(MimeText, DecodeBase64TextRatesFirstAndFurtherTexts) {
  struct Row {
    std::string input;
    bool quiet;
    std::string output;
    double indexAfter;
  };
  const std::vector<Row> rows = {
      {"QQ=", false, "", 0},  // fewer than four characters: nothing at all
      {"SGVs\r\n bG8=", false, "Hello", 0.5},
      {"V29ybGQ=", false, "World", 0.8},
      {"V29ybGQ=", true, "World", 0.8},
      {"!!!!", false, "", 1.1},  // undecodable, but Base64 text all the same
  };
  TSpamFilter filter;
  for (const Row& row : rows) {
    EXPECT_EQ(DecodeBase64Text(filter, row.input, row.quiet), row.output) << row.input;
    EXPECT_NEAR(filter.SpamIndex, row.indexAfter, 1e-9) << row.input;
  }
  EXPECT_EQ(filter.Indicators, StringList{kBase64Indicator});
}

TEST(MimeText, CheckAlternativeMatchComparesHalves) {
  struct Row {
    std::string body;
    double delta;
  };
  const std::vector<Row> rows = {
      {"abcdefghijklmnopqrst", 0},  // 20 characters: first half too short to compare
      {"Cheap offer now Cheap offer now", -1.5},
      {"Cheap offer now Other words here", 1.5},
      // 41 characters: 20.5 rounds to 20 (halves to even), so "cheappills" is found; with
      // 21 it would not be.
      {"xx cheappillsQzzzzzzzzcheappillsyyyyyyyyy", -1.5},
  };
  for (const Row& row : rows) {
    TSpamFilter filter;
    filter.BodyText = row.body;
    CheckAlternativeMatch(filter);
    EXPECT_NEAR(filter.SpamIndex, row.delta, 1e-9) << row.body;
  }
}

TEST(MimeText, CheckPartsNeedsHtmlWithoutPlain) {
  struct Row {
    StringList types;
    double delta;
  };
  const std::vector<Row> rows = {
      {{"text/html", "text/plain"}, 0},
      {{"multipart/alternative", "text/html"}, 0.6},
      {{"text/plain"}, 0},
  };
  for (const Row& row : rows) {
    TSpamFilter filter;
    filter.ContentTypes = row.types;
    filter.CheckParts();
    EXPECT_NEAR(filter.SpamIndex, row.delta, 1e-9) << test::Joined(row.types);
  }
}

// ---- Malformed and huge input ----------------------------------------------------------------

// The analysis steps as the pipeline runs them, each in its own guard.
void RunTextSteps(TSpamFilter& filter) {
  const std::vector<std::function<void()>> steps = {
      [&] { filter.ParseParts(); }, [&] { filter.CheckParts(); }, [&] { filter.RemoveHTML(); },
      [&] { filter.CleanTypos(false); }};
  for (const auto& step : steps) {
    try {
      step();
    } catch (const std::exception&) {
      // A failing step is the pipeline's business; here it must only end.
    }
  }
}

std::string Nested(int depth) {
  std::string text = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  for (int i = 1; i < depth; ++i)
    text += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n";
  text += "--b" + std::to_string(depth - 1) + "\r\nContent-Type: text/plain\r\n\r\ndeep text\r\n";
  for (int i = depth - 1; i >= 0; --i) text += "--b" + std::to_string(i) + "--\r\n";
  return text + ".\r\n";
}

std::string Words(size_t bytes) {
  std::string text;
  const std::string line = "Lorem ipsum dolor sit amet, <b>consectetur</b> adipiscing e-mail elit! Visit www.example.com\r\n";
  while (text.size() < bytes) text += line;
  return text;
}

TEST(MimeBadInput, NeitherCrashesNorHangs) {
  using namespace std::string_literals;
  struct Row {
    std::string name;
    std::string message;
    std::string rawBodyHas;  // empty: nothing asked beyond surviving
  };
  const std::vector<Row> rows = {
      {"missing boundary",
       "Subject: x\r\nContent-Type: multipart/mixed\r\n\r\n--X\r\nContent-Type: text/plain\r\n\r\nhello\r\n--X--\r\n.\r\n",
       "hello"},
      {"boundary never closed",
       "Subject: x\r\nContent-Type: multipart/mixed; boundary=X\r\n\r\n--X\r\nContent-Type: text/plain\r\n\r\nopen end\r\n.\r\n",
       "open end"},
      {"500 nested multiparts", Nested(500), "deep text"},
      {"broken base64",
       "Subject: x\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!!####%%%%\r\n.\r\n", ""},
      {"20 MB text part", "Subject: big\r\nContent-Type: text/html\r\n\r\n" + Words(20 << 20) + ".\r\n", "Lorem"},
      {"20 MB attachment",
       "Subject: big\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nsee "
       "attachment\r\n--B\r\nContent-Type: application/octet-stream; name=a.bin\r\nContent-Transfer-Encoding: "
       "base64\r\n\r\n" +
           std::string(20 << 20, 'A') + "\r\n--B--\r\n.\r\n",
       "see attachment"},
      {"NUL bytes", "Subject: a\0b\r\nContent-Type: text/plain\r\n\r\nnul\0inside\r\n.\r\n"s, "inside"},
      {"empty message", "", ""},
      {"no header at all", "just a line of text\r\nand another\r\n\r\nbody after a gap\r\n.\r\n",
       "body after a gap"},
      {"binary", std::string("\x01\xFF\0\x80\r\n\r\n\xFE\0\x01", 11) + "body\r\n.\r\n", "body"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TSpamFilter filter(row.message);
    EXPECT_NO_THROW(filter.ParseParts());
    if (!row.rawBodyHas.empty()) {
      EXPECT_NE(filter.RawBody.find(row.rawBodyHas), std::string::npos);
    }
    TSpamFilter again(row.message);
    RunTextSteps(again);
  }
}

// Every message of the shared corpus goes through the text steps.
TEST(MimeCorpus, EveryMessageSurvivesTheTextSteps) {
  const std::filesystem::path corpus = std::filesystem::path(KORVANT_SOURCE_DIR) / ".." / "shared" / "corpus";
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  size_t messages = 0;
  for (const char* folder : {"spam", "ham"}) {
    if (!std::filesystem::is_directory(corpus / folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(corpus / folder)) {
      if (entry.path().extension() != ".eml") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      SCOPED_TRACE(entry.path().string());
      TSpamFilter filter(text.str());
      RunTextSteps(filter);
      EXPECT_FALSE(filter.ContentTypes.empty() && filter.RawBody.empty() && filter.Subject.empty())
          << "nothing was extracted";
      ++messages;
    }
  }
  EXPECT_GT(messages, 0u);
}

}  // namespace
}  // namespace korvant
