/*
 * Checks the subject rule table and the subject check that runs it. The lint tests compile every
 * pattern, require stages and chains to sit in contiguous rows, and rebuild the composed spam-word
 * and drug-label patterns from their parts. The case table then feeds each subject, with an
 * optional body, through a fresh TSpamFilter's CheckSubject. For each case it compares the spam
 * index the check adds, the indicators it records in order and, where given, the cleaned subject
 * left in Subject.
 */
#include "rules/subject_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/pattern.h"
#include "filter/spam_filter.h"
#include "rule_table_lint.h"

namespace korvant {
namespace {

using namespace subject_rules;
using namespace rule_lint;

// ---- Lint: the table itself -------------------------------------------------------------

TEST(SubjectRuleTable, EveryPatternCompiles) {
  // Besides the table rows, the stand-alone constants are compiled with the modifiers written out
  // here, so a change to a pattern or to its modifiers shows up in this test.
  ExpectEveryRowCompiles(kRules);
  PatternModifiers confusion;
  confusion.s = false;
  EXPECT_TRUE(Compiles(kWordListConfusion, confusion));
  EXPECT_TRUE(Compiles(kQuotedPrintableEscape, {}));
  EXPECT_TRUE(Compiles(kReplyPrefixes, Caseless()));
  EXPECT_TRUE(Compiles(kUnrecognizedCharacter, {}));
}

// Stages and chains are contiguous runs, stages in the order the check runs them.
TEST(SubjectRuleTable, StagesAndChainsAreContiguous) { ExpectStagesAndChainsContiguous(kRules); }

TEST(SubjectRuleTable, ComposedPatternsMatchTheirParts) {
  // Looks a row up by its indicator text; an unknown indicator yields "(missing)", so the
  // comparison below fails with a readable value rather than an empty string.
  auto pattern = [](std::string_view indicator) {
    for (const SubjectRule& row : kRules)
      if (row.indicator == indicator) return std::string(row.pattern);
    return std::string("(missing)");
  };
  const std::string w(kCommonSpamWords), wTeenfree(kCommonSpamWordsTeenfree), d(kDrugLabel);
  // The teenfree list is the common list with the nine characters "teen|free" turned into
  // "teenfree", so those two alternatives become a single word there.
  EXPECT_EQ(wTeenfree, std::string(w).replace(w.find("teen|free"), 9, "teenfree"));
  // Indicators are matched exactly as the table spells them. Rows (4) and (3) share one pattern
  // and count, and (4) comes first in the chain, so three words are reported as (4), as the case
  // table shows.
  EXPECT_EQ(pattern("Common spam words is subject (5)"), "(" + w + "){4,}");
  EXPECT_EQ(pattern("Common spam words is subject (4)"), "(" + wTeenfree + "){3,}");
  EXPECT_EQ(pattern("Common spam words is subject (3)"), "(" + wTeenfree + "){3,}");
  EXPECT_EQ(pattern("Common spam words is subject (2)"), "(" + wTeenfree + "){2,}");
  EXPECT_EQ(pattern("Common spam words in subject (1)"), "(" + wTeenfree + ")");
  EXPECT_EQ(pattern("Drug labels in subject"), d + ".{1,50}?" + d);
}

// The kept Scandinavian letters are single code page 1252 bytes, not UTF-8 sequences.
TEST(SubjectRuleTable, KeptLettersAreWindows1252Bytes) {
  // Each of the six bytes must appear in the unrecognized-character class; on failure the byte is
  // printed as a number.
  for (char letter : std::string("\xE5\xE4\xF6\xC5\xC4\xD6"))
    EXPECT_NE(kUnrecognizedCharacter.find(letter), std::string_view::npos) << int(static_cast<unsigned char>(letter));
  EXPECT_EQ(kUnrecognizedCharacter.find('\xC3'), std::string_view::npos);
}

// ---- CheckSubject ------------------------------------------------------------------------

struct SubjectCase {
  const char* name;
  std::string subject;
  std::string body;
  // The spam index after the check, which starts from zero, so this is the whole increment; a
  // negative value lowers the index.
  double delta;
  // Indicators in the order the check adds them; an empty list means none may be added.
  std::vector<std::string> indicators;
  // Left empty when a case does not care how the subject is cleaned.
  std::optional<std::string> cleanedSubject = std::nullopt;
};

// The unrecognized share is the number of removed characters over the subject's length before
// cleaning, and it adds share / 3 * 2 / 3. For "=41=42=43", 6 of 9 characters go, giving 67%, and
// the subject becomes "ABC". For "###", all 3 go, giving 100%, and 1 / 3 * 2 / 3 = 2/9 is added.
// For "hello a#", 1 of 8 goes, so 12.5% is shown as 12.
const std::vector<SubjectCase> kSubjectCases = {
    {"empty subject", "", "", 0, {}},
    {"plain subject", "lunch on monday", "", 0, {}, "lunch on monday"},

    // word-list confusion: 4 capitals x 0.33 x 3
    {"confusion", "ABCD, one two three", "", 3.96, {"Message attempts bayesian confusing"}},
    {"confusion after Re:", "Re: ABCD, one two three", "", 3.96, {"Message attempts bayesian confusing"}},
    {"confusion needs three words", "ABCD, one two", "", 0, {}},
    {"confusion is case-sensitive", "Abcd, one two three", "", 0, {}},

    // whitespace chain: first, middle and last row; a tab is also an unrecognized character
    {"tab takes (6) only", "a\tb", "", 0.8 + (1.0 / 3) / 3 * 2 / 3,
     {"Abnormalities in subject (6)", "Subject consists 33% of unrecognized characters"}},
    {"eight blanks", "a        b", "", 0.8, {"Abnormalities in subject (6)"}},
    {"five blanks", "a     b", "", 0.5, {"Abnormalities in subject (3)"}},
    {"three blanks", "a   b", "", 0.3, {"Abnormalities in subject (1)"}},

    // escapes, reply prefixes and unrecognized characters
    {"escapes measured against the undecoded subject", "=41=42=43", "", (6.0 / 9) / 3 * 2 / 3,
     {"Subject consists 67% of unrecognized characters"}, "ABC"},
    {"decoded = opens a new escape", "Re: =3D41", "", 0, {}, "A"},
    {"reply prefixes", "Re: Fwd: hello", "", 0, {}, "hello"},
    {"half rounds to even", "hello a#", "", (1.0 / 8) / 3 * 2 / 3,
     {"Subject consists 12% of unrecognized characters"}, "hello a"},
    {"nothing recognized", "###", "", 2.0 / 9, {"Subject consists 100% of unrecognized characters"}, ""},
    {"Scandinavian letters are kept", "\xE5\xE4\xF6 \xC5\xC4\xD6", "", 0, {}},
    {"other accented letters are not", "\xE9t\xE9", "", (2.0 / 3) / 3 * 2 / 3,
     {"Subject consists 67% of unrecognized characters"}, "t"},

    // registry exclusion: the indicator stays, the increment goes; the dot is unescaped
    {"domain subject", "domain", "", 0.75, {"Domain registration stuff in subject (1)"}},
    {"domain subject, registry in body", "domain", "see ficora.fi", 0,
     {"Domain registration stuff in subject (1)"}},
    {"registry dot matches any character", "domain", "ficoraXfi", 0, {"Domain registration stuff in subject (1)"}},
    {"both domain rules", "domain info", "", 0.75 + 0.15,
     {"Domain registration stuff in subject (1)", "Domain registration stuff in subject (2)"}},

    // repeat weight: a second match adds 0.5 once
    {"fingerprint once", "a %NAME% b", "", 0.33, {"Misconfigured spamming tool fingerprint in subject"}},
    {"fingerprint thrice adds the weight once", "a %NAME% and %NAME% and %NAME% b", "", 0.33 + 0.5,
     {"Misconfigured spamming tool fingerprint in subject"}},

    // strangely typed chain
    {"dotted letters", "a.b.c.d.e.", "", 0.7, {"S.U.B.J.E.C.T  S.T.R.A.N.G.E.L.Y  T.Y.P.E.D (1)"}},
    {"bracketed FREE", "[F][R][E][E]", "", 1.5, {"S.U.B.J.E.C.T  S.T.R.A.N.G.E.L.Y  T.Y.P.E.D (2)"}},
    {"bracketed ONLY", "[O][N][L][Y]", "", 1.5, {"S.U.B.J.E.C.T  S.T.R.A.N.G.E.L.Y  T.Y.P.E.D (3)"}},

    // investor chain: the first match ends it although (3) matches too
    {"stock alert", "stock alert", "", 1.13, {"Stock alert subject"}},
    {"investor spec sheet", "Investor Spec Sheet", "", 1.13, {"Investor subject (1)"}},
    {"stock pick", "stock pick", "", 1.13, {"Investor subject (3)"}},

    // potency chain
    {"potency first", "enlarge :penis", "", 2.5, {"\"You have too small penis\" subject (1)"}},
    {"potency second", "penis enlarge", "", 2.5, {"\"You have too small penis\" subject (2)"}},
    {"potency last", "erectile dysfunction", "", 1.28, {"\"You might be impotent\" subject"}},

    // porn (5): one rule, one indicator
    {"porn", "porn", "", 4.5, {"Porn subject (5)"}},
    {"p0rn", "p0rn", "", 4.5, {"Porn subject (5)"}},
    {"pedo", "pedo", "", 4.5, {"Porn subject (5)"}},

    // negative increment
    {"newsletter", "newsletter", "", -0.25, {"This is a newsletter"}},

    // "{,10}" is literal text, and the cleaning removes braces: the rule cannot match
    {"credit card without literal braces", "1 credit card approved", "", 0.15, {"Common spam words in subject (1)"}},

    // consonant chain; the colour-code exception never applies to the cleaned subject
    {"seven consonants", "bcdfghj", "", 0.8, {"Multiple consonants in subject (1)"}},
    {"six consonants", "bcdfgh", "", 0.4, {"Multiple consonants in subject (2)"}},
    {"five consonants", "bcdfg", "", 0.2, {"Multiple consonants in subject (3)"}},
    {"colour code is cleaned away", "#a0a0a0 bcdfgh", "", 0.4 + (1.0 / 14) / 3 * 2 / 3,
     {"Subject consists 7% of unrecognized characters", "Multiple consonants in subject (2)"}},

    // common spam words chain: (3) repeats the count of (4) and never wins
    {"four spam words", "bigbigbigbig", "", 3, {"Common spam words is subject (5)"}},
    {"three spam words", "bigbigbig", "", 2.25, {"Common spam words is subject (4)"}},
    {"two spam words", "bigbig", "", 0.75, {"Common spam words is subject (2)"}},
    {"one spam word", "big", "", 0.15, {"Common spam words in subject (1)"}},

    // garbled text: "www" hides, "WWW" does not
    {"www is a word", "www", "", 0, {}, "www"},
    {"WWW is garbled", "WWW", "", 0.1, {"Garbled text in subject"}, "WWW"},
    {"currency signs are cleaned away before the swap", "a \xA4\xA4\xA4 b", "", (3.0 / 7) / 3 * 2 / 3,
     {"Subject consists 43% of unrecognized characters"}, "a  b"},
};

// Each case starts from a new filter, so no index or indicator carries over; SCOPED_TRACE names
// the failing case.
TEST(CheckSubject, Cases) {
  for (const SubjectCase& c : kSubjectCases) {
    SCOPED_TRACE(c.name);
    TSpamFilter filter;
    filter.Subject = c.subject;
    filter.BodyText = c.body;
    filter.CheckSubject();
    // The 1e-9 tolerance absorbs floating-point rounding in sums such as 0.75 + 0.15.
    EXPECT_NEAR(filter.SpamIndex, c.delta, 1e-9);
    EXPECT_EQ(filter.Indicators, c.indicators);
    if (c.cleanedSubject) {
      EXPECT_EQ(filter.Subject, *c.cleanedSubject);
    }
    // The check must leave CurrentProc empty when it returns.
    EXPECT_EQ(filter.CurrentProc, "");
  }
}

}  // namespace
}  // namespace korvant
