// Scoring faults where the rules as written could not do what they were meant to, each
// pinned by a small message that went wrong before its mend.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/platform.h"
#include "filter/mime_reader.h"
#include "filter/pattern_steps.h"
#include "filter/spam_filter.h"
#include "filter/text_extraction.h"

namespace korvant {
namespace {

namespace fs = std::filesystem;

constexpr double kTolerance = 1e-9;

// What one whole filter run gave, with the record of every change of the index.
struct Outcome {
  double index = 0;
  SpamLevel level = SpamLevel::Clean;
  StringList indicators;
  std::vector<IndexChange> changes;

  // The changes whose rule name starts with `name`.
  std::vector<IndexChange> ChangesNamed(std::string_view name) const {
    std::vector<IndexChange> found;
    for (const IndexChange& change : changes)
      if (std::string_view(change.name).starts_with(name)) found.push_back(change);
    return found;
  }
  bool Holds(std::string_view indicator) const {
    return std::find(indicators.begin(), indicators.end(), indicator) != indicators.end();
  }
};

// The whole pipeline, offline, as `korvant filter --no-network` runs it.
class WholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("korvant-mends-" + ThreadIdHex());
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "TEMP");
    ProgramFolder::Set(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static Outcome Filter(const std::string& message) {
    TSpamFilter filter(message);
    Outcome outcome;
    filter.Message = [&outcome](const std::string& text, SpamLevel level) {
      outcome.level = level;
      for (const std::string& line : SplitLines(text)) {
        if (line.empty()) break;
        if (line.starts_with("X-KORVANT-Indicator: ")) outcome.indicators.push_back(line.substr(21));
      }
    };
    filter.Debug = [](const std::string&) {};
    filter.HandicapCheck = [](const std::string&) { return kHandicapNoJudgement; };
    filter.HandicapTeach = [](const std::string&, SpamLevel) {};
    filter.RecordIndexChanges = true;
    filter.Execute();
    outcome.index = filter.SpamIndex;
    outcome.changes = filter.IndexChanges;
    return outcome;
  }

  fs::path folder_;
};

std::string Message(const std::string& subject, const std::string& body,
                    const std::string& contentType = "text/plain") {
  return "From: ann@example.org\r\nTo: bob@example.net\r\nSubject: " + subject + "\r\nContent-Type: " + contentType +
         "\r\n\r\n" + body + "\r\n.\r\n";
}

std::string Alternative(const std::string& plain, const std::string& html) {
  return "From: ann@example.org\r\nTo: bob@example.net\r\nSubject: notes\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\n" + plain + "\r\n"
         "--b1\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n--b1--\r\n.\r\n";
}

constexpr std::string_view kHalfComparison = "half comparison";

// ---- The plain/HTML half comparison --------------------------------------------------------

// A plain-text message is shorter after the HTML analysis only because its long words moved
// to the end; its halves are no plain and HTML version of one text.
TEST_F(WholeRun, HalvesAreComparedOnlyWhenMarkupWasRemoved) {
  const std::string sentence = "Meeting moved to Thursday at ten in room four, please bring the budget figures.";
  struct Row {
    const char* name;
    std::string message;
    std::vector<std::string> comparison;  // the half-comparison changes expected
  };
  const std::vector<Row> rows = {
      {"plain text with a long word",
       Message("notes", "Thanks for the notes. The internationalization work is done and the tests pass."), {}},
      {"plain and HTML version of one text",
       Alternative(sentence, "<html><body><p>" + sentence + "</p></body></html>"),
       {"half comparison: the halves match"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> names;
    for (const IndexChange& change : Filter(row.message).ChangesNamed(kHalfComparison)) names.push_back(change.name);
    EXPECT_EQ(names, row.comparison);
  }
}

// Halves cut by the analysis limit differ however alike the versions are: the same pair
// must not swing by 3 between 42 KB and 71 KB.
TEST_F(WholeRun, HalvesCutByTheAnalysisLimitAreNotCompared) {
  const std::string line = "Our order of office chairs arrives on Monday; please keep the hall free. ";
  struct Row {
    size_t lines;
    std::vector<std::string> comparison;
  };
  const std::vector<Row> rows = {
      {280, {"half comparison: the halves match"}},  // about 42 KB of text parts
      {480, {}},                                      // about 71 KB: the HTML version is cut
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lines);
    std::string text;
    for (size_t i = 0; i < row.lines; ++i) text += line;
    std::vector<std::string> names;
    for (const IndexChange& change : Filter(Alternative(text, "<p>" + text + "</p>")).ChangesNamed(kHalfComparison))
      names.push_back(change.name);
    EXPECT_EQ(names, row.comparison);
  }
}

// ---- Base64 ------------------------------------------------------------------------------

TEST(Base64Text, UndecodableTextGivesNothing) {
  struct Row {
    std::string text;
    std::string decoded;
  };
  const std::vector<Row> rows = {
      {"SGVsbG8gd29ybGQ=", "Hello world"},
      {"SGVs bG8=\r\n", "Hello"},
      {"SGVsbG8", "Hel"},              // cut to whole groups of four first
      {"equiv==22Content", ""},        // quoted-printable HTML, not Base64
      {"SG=sbG8=", ""},                // padding inside the text
      {"SGVsbG8=QUJD", ""},            // text after the padding
      {"SGV$bG8=", ""},                // outside the alphabet
  };
  for (const Row& row : rows) {
    TSpamFilter filter;
    EXPECT_EQ(DecodeBase64Text(filter, row.text, true), row.decoded) << row.text;
  }
}

TEST(Base64Text, EncodedSubjectWordWithoutPaddingDecodesInFull) {
  struct Row {
    std::string value;
    std::string decoded;
  };
  const std::vector<Row> rows = {
      {"=?iso-8859-1?B?SGVsbG8?=", "Hello"},
      {"=?iso-8859-1?B?SGVsbG8=?=", "Hello"},
      {"=?iso-8859-1?B?SGVsbA?=", "Hell"},
      {"=?iso-8859-1?B?SGVsb?=", "=?iso-8859-1?B?SGVsb?="},      // one character too many: broken
      {"=?iso-8859-1?B?SG=sbG8=?=", "=?iso-8859-1?B?SG=sbG8=?="},  // padding inside: broken
  };
  for (const Row& row : rows) EXPECT_EQ(DecodeHeaderWords(row.value), row.decoded) << row.value;
}

// "=3D=22" of quoted-printable HTML leaves "equiv==22Content", a run that used to come back
// as junk bytes at the end of the body.
TEST_F(WholeRun, QuotedPrintableMarkupAddsNoJunkToTheBody) {
  TSpamFilter filter(Message("offer",
                             "<html><head><meta http-equiv=3D=22Content-Type=22 content=3D=22text/html=22></head>"
                             "<body><p>Hello there</p></body></html>",
                             "text/html"));
  filter.ParseParts();
  filter.CheckParts();
  filter.RemoveHTML();
  EXPECT_EQ(filter.BodyText, "Hello there");
}

// ---- Rules that look for characters the clean-up removes ----------------------------------

TEST_F(WholeRun, RulesSeeTheCharactersTheyLookFor) {
  const std::string signature =
      "Signed text here.\r\n-----BEGIN PGP SIGNATURE-----\r\nVersion: GnuPG v1\r\n\r\n"
      "iD8DBQFAbcdefghijklmnopqrstuvwxyz0123456789\r\n=AbCd\r\n-----END PGP SIGNATURE-----";
  struct Row {
    const char* name;
    std::string message;
    std::string rule;  // a change of the index with this name is expected
    double amount;
  };
  const std::vector<Row> rows = {
      {"signed body", Message("report", signature), "signed body", -2.5},
      {"markup after the signature", Alternative(signature, "<p>Signed text here.</p>"),
       "signed body with markup after the signature", +0.25},
      {"IFRAME", Message("news", "<p>See <iframe src=\"x.html\"></iframe></p>", "text/html"),
       "<IFRAME> found... No use of these in eMail", +2},
      {"OBJECT", Message("news", "<p>See <object data=\"x.swf\"></object></p>", "text/html"),
       "<OBJECT> found... No use of these in eMail", +2},
      {"URL only", Message("look", "http://offers.example.info/now"), "Message consists of nothing more than a URL",
       +1.25},
      {"dollars", Message("deal", "Make $$$ from home today"), "Message body offers $$$", +0.5},
      {"ADV: in the body", Message("deal", "ADV: cheap printer ink"),
       "The body of the message tells it's an advertisement", +1.2},
      {"directive", Message("deal", "Sent under Directive 200.32.CE of the union"), "Directive 200.23.CE", +4.5},
      {"random digit in the body", Message("deal", "Your code is RANDOM_DIGIT today"),
       "Message is possibly from a misconfigured spamming tool", +0.33},
      {"random digit in the subject", Message("Code RANDOM_DIGIT", "hello"),
       "Misconfigured spamming tool fingerprint in subject", +0.33},
      {"braces in the subject", Message("1x{,10}creditx{,10}card approved", "hello"),
       "Credit cards available in subject", +1.38},
      {"lower-case linking image",
       Message("pics", "<a href=\"http://x.example/go\"><img src=\"http://x.example/i.gif\"></a>", "text/html"),
       "Message has linking image loaded from external source", +2.25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<IndexChange> found = Filter(row.message).ChangesNamed(row.rule);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].amount, row.amount, kTolerance);
  }
}

// ---- Comment percentages -------------------------------------------------------------------

TEST(CommentShare, PercentIsTheIntegerPartOfTheExactShare) {
  struct Row {
    std::string markup;  // fills `markupLength` of 100 characters
    std::string indicator;
  };
  const auto filled = [](std::string open, size_t length, std::string close) {
    return open + std::string(length - open.size() - close.size(), 'x') + close;
  };
  const std::vector<Row> rows = {
      {filled("<!--", 29, "-->"), "Message consists 29% of HTML-comments"},  // 0.29 x 100 is 28.999...
      {filled("<!--", 57, "-->"), "Message consists 57% of HTML-comments"},
      {filled("<!", 29, ">"), "Message consists 29% of invalid HTML-comments"},
  };
  for (const Row& row : rows) {
    TSpamFilter filter;
    filter.RawBody = std::string(100 - row.markup.size(), 'a') + row.markup;
    PatternSteps re(filter);
    AnalyzeHTML(filter, re);
    EXPECT_EQ(filter.Indicators, StringList{row.indicator}) << row.markup;
  }
}

// ---- Recipients past the analysis limit ---------------------------------------------------

TEST(RecipientCount, EveryRecipientCountsPastTheAnalysisLimit) {
  for (const size_t n : {150u, 300u}) {
    SCOPED_TRACE(n);
    TSpamFilter filter;
    std::string header;
    for (size_t i = 0; i < n; ++i) header += (i ? ", " : "") + ("r" + std::to_string(i) + "@same.example");
    header += ", last@late.example";  // its domain stands past the 200th address
    filter.Recipients = {header};
    filter.CheckRecipientLinks();
    const double count = static_cast<double>(n + 1);
    // Every address counts, and the similar-domains rule (3) matches once.
    EXPECT_NEAR(filter.SpamIndex, count * 0.0025 * 1.5 + count * 0.025 * 1.5, kTolerance);
    EXPECT_EQ(filter.Indicators, StringList{"Multiple similar domains for recipients (3)"});
    EXPECT_EQ(filter.RecipientDomains, (StringList{"late.example", "same.example"}));
  }
}

// Each recipient domain costs a mail-exchanger look-up later, so only the first 200 (in the
// order of the sorted addresses) are kept; every address still counts.
TEST(RecipientCount, DistinctDomainsStopAtTheAnalysisLimit) {
  TSpamFilter filter;
  std::string header;
  for (size_t i = 0; i < 250; ++i) header += (i ? ", " : "") + ("r@d" + std::to_string(1000 + i) + ".example");
  filter.Recipients = {header};
  filter.CheckRecipientLinks();
  ASSERT_EQ(filter.RecipientDomains.size(), 200u);
  EXPECT_EQ(filter.RecipientDomains.front(), "d1000.example");
  EXPECT_EQ(filter.RecipientDomains.back(), "d1199.example");
  EXPECT_NEAR(filter.SpamIndex, 250 * 0.0025 * 1.5, kTolerance);  // no similar domains among them
}

// ---- https ---------------------------------------------------------------------------------

// The path of an https link used to stay in the text as letters and trip the consonant rules.
TEST_F(WholeRun, AnHttpsLinkIsALink) {
  const std::string mail =
      "Hi Tom,\r\nthanks for the meeting today. The minutes are in the archive of our list:\r\n"
      "https://lists.example.org/mailman/listinfo/project-minutes\r\nBest regards, Maria";
  const Outcome outcome = Filter(Message("Meeting notes", mail));
  EXPECT_EQ(outcome.level, SpamLevel::Clean) << outcome.index;
  EXPECT_FALSE(outcome.Holds("Multiple consonants (4)"));
}

}  // namespace
}  // namespace korvant
