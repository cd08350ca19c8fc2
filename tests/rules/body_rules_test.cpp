#include "rules/body_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/pattern.h"
#include "filter/spam_filter.h"
#include "filter/text_extraction.h"
#include "rule_table_lint.h"

namespace korvant {
namespace {

using namespace body_rules;
using namespace rule_lint;

// ---- Lint: the table itself -------------------------------------------------------------

TEST(BodyRuleTable, EveryPatternCompiles) {
  ExpectEveryRowCompiles(kRules);
  for (std::string_view test : {kPgpSignatureBegin, kPgpSignatureEnd, kMarkupAfterSignature})
    EXPECT_TRUE(Compiles(test, Caseless())) << test;
  EXPECT_TRUE(Compiles(kShortEnglishWords, {}));
  EXPECT_TRUE(Compiles(kCommonEnglishWords, {}));
}

TEST(BodyRuleTable, StagesAndChainsAreContiguous) { ExpectStagesAndChainsContiguous(kRules); }

TEST(BodyRuleTable, EnglishWordListHas163Words) {
  const std::string_view list = kCommonEnglishWords.substr(3, kCommonEnglishWords.size() - 6);
  ASSERT_EQ(kCommonEnglishWords.substr(0, 3), R"(\W()");
  EXPECT_EQ(std::count(list.begin(), list.end(), '|') + 1, 163);
}

// The written-out English hint must remove what its expressions remove, on texts made of the
// listed words, their prefixes and longer words they begin, between word and non-word bytes.
TEST(BodyRuleTable, EnglishWordRemovalIsTheExpressions) {
  std::vector<std::string> pieces = {" ", "  ", ".", "_", "1", "\xE9", "\n", "'", "x", "A"};
  const std::string_view list = kCommonEnglishWords.substr(3, kCommonEnglishWords.size() - 6);
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find('|', start), list.size());
    const std::string word(list.substr(start, end - start));
    for (const std::string& piece : {word, word + "s", word.substr(0, word.size() - 1), "A" + word.substr(1)})
      pieces.push_back(piece);
    start = end + 1;
  }
  std::mt19937 random(1618);
  const Pattern shortWords(kShortEnglishWords);
  const Pattern commonWords(kCommonEnglishWords);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    for (size_t n = random() % 30; n > 0; --n) text += pieces[random() % pieces.size()];
    EXPECT_EQ(RemoveCommonEnglishWords(text), Pattern(commonWords).Replace(text, " ")) << text;
    EXPECT_EQ(RemoveShortEnglishWords(text), Pattern(shortWords).Replace(text, " ")) << text;
  }
}

// ---- CheckBody ---------------------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string body;
  std::string rawBody;
  double delta;
  std::vector<std::string> indicators;
  std::optional<std::string> bodyAfter = std::nullopt;
};

const std::string kBase64Run(44, 'A');  // one short of the Base64 test
const std::string kDashes(70, '-');
const std::string kFooterStart = "YAHOO! GROUPS SPONSOR" + kDashes + "TO UNSUBSCRIBE FROM THIS GROUP, SEND AN EMAIL TO ";
const std::string kSubscribeSpam = "We want to send you more spam, tell us who you are";
constexpr double kSecondSwedishWord = -2.0 / 3;

const std::vector<BodyCase> kBodyCases = {
    // signed or encoded
    {"signed", "-----BEGIN PGP SIGNATURE-----\nAB12\n-----END PGP SIGNATURE-----", "", -2.5, {}},
    {"signed with markup after it", "-----END PGP SIGNATURE-----", "-----END PGP SIGNATURE-----\n</p>", +0.25, {}},
    {"Base64 ends the check", "click here xylophone zebra " + kBase64Run + "x", "", 0.99,
     {"Message body appears to have Base64-encoded data?"}},
    {"44 characters are no Base64", kBase64Run, "", 0, {}},

    // empty body: only the garbled-text test still runs
    {"blank body", " \r\n\t ", "", 0.99, {"Message appears empty"}},
    {"empty body", "", "", 0.99, {"Message appears empty"}},

    // phrase rules
    {"click here", "click here", "", 0.375, {"Message wants to be clicked - is that perv or what"}},
    {"directive with dots", "Directive 200.32.CE", "", 4.5, {"Directive 200.23.CE"}},
    {"directive with blanks", "Directive 200 32 CE", "", 4.5, {"Directive 200.23.CE"}},
    {"family rule sees the blank before the body", "son daughter", "", 0.3, {"Intrafamily relationships"}},
    {"negative increment", "RECEIVED THIS BY MISTAKE", "", -0.5, {"Received in error - honestly"}},
    {"literal braces", "1x{,10}creditx{,10}card approve", "", 3.8, {"Credit cards available, want some?"}},
    {"braces are no quantifier", "1 credit card approve", "", 0, {}},
    {"tag rule reads the raw body", "hello", "<iframe src=a>", 2, {"<IFRAME> found... No use of these in eMail"}},

    // mailing-list footer chain (upper case keeps the English hint out of it)
    {"whole footer", kFooterStart + "YOUR USE OF YAHOO! GROUPS IS SUBJECT TO", "", -2 + 0.3 + 0.5,
     {kSubscribeSpam, "Use of this service is subject to a lot of grief"}},
    {"footer without terms", kFooterStart, "", -1 + 0.3, {kSubscribeSpam}},
    {"sponsor line only", "YAHOO! GROUPS SPONSOR", "", -0.75, {}},

    {"URL only", " http://example.info/abcd\r\n", "", 1.25, {"Message consists of nothing more than a URL"}},

    // language hints
    {"Finnish ends the chain before English", "the cat and minun dog ran to the old house", "", -0.5, {}},
    {"Swedish words sharing a blank count once", "och inte till", "", -0.5, {}},
    {"Swedish words apart count twice", "det var inte sant, till sist", "", -0.5 + kSecondSwedishWord, {}},
    {"German", "wir gehen nach Hause", "", -0.5, {}},
    // " cat " and " on " go: 7 of 22 characters
    {"English short words", "the cat sat on the mat", "", -(7.0 / 22) / 8, {}},
    {"English is case-sensitive", "THE CAT SAT ON THE MAT", "", 0, {}},
    // " about " and " very " go: the first " about " took the blank the second one needed
    {"English common words", "Oh about about very dull", "", -(11.0 / 24) / 8, {}},

    // fingerprints and consonant runs
    {"repeat weight", "RANDOM_DIGIT RANDOM_DIGIT", "", 0.33 + 0.5,
     {"Message is possibly from a misconfigured spamming tool"}},
    {"eight consonants", "bcdfghjk", "", 0.4, {"Multiple consonants (1)"}},
    {"eight consonants in a URL", "see http://example.info/bcdfghjk", "", 0, {}},
    {"seven consonants beside a colour code", "bcdfghj #a0a0a0", "", 0.2, {"Multiple consonants (2)"}},
    {"six consonants", "bcdfgh", "", 0.1, {"Multiple consonants (3)"}},
    {"six consonants beside a colour code", "bcdfgh #a0a0a0", "", 0, {}},
    {"five consonants", "bcdfg", "", 0.05, {"Multiple consonants (4)"}},

    // garbled text; "www" hides, and stand-ins come back as "www"
    {"garbled", "xylophone zebra", "", 0.1, {"Garbled text"}},
    {"garbled twice", "xaax            xaax", "", 0.1 + 0.025, {"Garbled text"}},
    {"www is a word", "www.example.info", "", 0, {}, "www.example.info"},
    {"stand-ins come back as www", "A \xA4\xA4\xA4 B", "", 0, {}, "A www B"},
};

TEST(CheckBody, Cases) {
  for (const BodyCase& c : kBodyCases) {
    SCOPED_TRACE(c.name);
    TSpamFilter filter;
    // The clean-up has nothing to remove from these texts, so each is its own earlier form too.
    filter.BodyText = filter.BodyTextUnflattened = filter.ExtractedBody = c.body;
    filter.RawBody = filter.RawBodyUnflattened = c.rawBody;
    filter.CheckBody();
    EXPECT_NEAR(filter.SpamIndex, c.delta, 1e-9);
    EXPECT_EQ(filter.Indicators, c.indicators);
    EXPECT_EQ(filter.BodyText, c.bodyAfter.value_or(c.body));
  }
}

// The attachment check runs inside CheckBody for an empty body; with one saved name only,
// CheckBody's own name is what stays behind.
TEST(CheckBody, NestedCheckLeavesItsOwnName) {
  TSpamFilter filter;
  filter.CurrentProc = "TSpamFilter.Execute";
  filter.BodyText = "hello";
  filter.CheckBody();
  EXPECT_EQ(filter.CurrentProc, "TSpamFilter.Execute");
  filter.BodyText = "";
  filter.CheckBody();
  EXPECT_EQ(filter.CurrentProc, "TSpamFilter.CheckBody");
}

}  // namespace
}  // namespace korvant
