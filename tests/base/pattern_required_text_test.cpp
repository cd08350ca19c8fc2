/*
 * Checks that RequiredTextsOf pulls out of an expression the literal runs every match must
 * contain, and that switching those guards on never changes what a Pattern finds. The first test
 * compares the extracted texts row by row. The other two build random texts from fixed pieces and
 * walk every match from a random offset. They compare positions, group lengths, the limit flag and
 * Replace output with guards off and on, under all eight mixes of the i, g and m modifiers.
 * SetRequiredTextGuards takes no Pattern, so the switch is shared, and each comparison sets it
 * just before the searches it governs.
 */
#include "base/pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvant {
namespace {

// One expectation: the expression, whether it is compiled caseless, and the texts in the order
// RequiredTextsOf returns them; an empty list means no required text.
struct TextsRow {
  const char* expression;
  bool caseless;
  std::vector<std::string> texts;
};

// Per the rows, a plain group joins its neighbours ("(abc)def" gives "abcdef"), and an optional or
// repeated byte ends the run before it ("abcd?" gives "abc"). A repeated group or alternatives
// drop what they hold. "ab" yields nothing while "abc" and ",10" yield themselves. Caseless rows
// expect lower case, and a byte above 0x7F ends a run ("caf\xe9s" gives "caf"). Top-level
// alternation, inline modifiers and the listed escapes, classes and group kinds yield nothing,
// even with a literal after them.
TEST(PatternRequiredTexts, ReadFromTheExpression) {
  const TextsRow rows[] = {
      {R"(-+(BEGIN\ PGP\ SIGNATURE)-+)", true, {"begin pgp signature"}},
      {R"(this.{1,10}multi.{1,10}part)", false, {"this", "multi", "part"}},
      {R"((abc)def)", false, {"abcdef"}},
      {R"((?:ab)(cd)e)", false, {"abcde"}},
      {R"((abc)+def)", false, {"def"}},
      {R"((abc)?xyz)", false, {"xyz"}},
      {R"((ab|cd)efg)", false, {"efg"}},
      {R"(abcd?)", false, {"abc"}},
      {R"(abcd*e)", false, {"abc"}},
      {R"(abc{2}def)", false, {"def"}},
      {R"(abcd{2,}x)", false, {"abc"}},
      {R"(ab\.cd)", false, {"ab.cd"}},
      {R"(\x41BC)", true, {"abc"}},
      {R"(x.{,10}yzw)", false, {",10", "yzw"}},  // a brace opening no count is a byte of the text
      {R"((?=xyz)abcd)", false, {"abcd"}},
      {R"((?<!foo)barbaz)", false, {"barbaz"}},
      {R"([abc]def[ghi])", false, {"def"}},
      {R"(abc|def)", false, {}},
      {R"((?i)abcd)", false, {}},
      {R"(\cAbcd)", false, {}},
      {R"(\pLabc)", false, {}},
      {R"(\12345)", false, {}},
      {R"(\g1abc)", false, {}},
      {R"(\Qa|b\Eabc)", false, {}},
      {R"([[:alpha:]]abc)", false, {}},
      {R"((?<name>x)abc)", false, {}},
      {R"((?>x)abc)", false, {}},
      {R"(abc)", false, {"abc"}},
      {R"(ab)", false, {}},
      {"caf\xe9s", false, {"caf"}},
  };
  for (const TextsRow& row : rows) {
    PatternModifiers modifiers;
    // Only i is set; every other modifier keeps its default.
    modifiers.i = row.caseless;
    EXPECT_EQ(RequiredTextsOf(row.expression, modifiers), row.texts) << row.expression;
  }
}

// Rule-like expressions with texts inside and outside groups, repeated and alternative groups,
// look-around, \G, back references, and a leading "\W*" before texts opening with word and
// non-word bytes (the search may start only as far back as the non-word bytes before the text).
const char* const kExpressions[] = {
    R"(-+(BEGIN\ PGP\ SIGNATURE)-+)",
    R"(this.{1,10}multi.{1,10}part.{1,10}message)",
    R"(<a[^"]+href[^=]*=[^"]*"(https?|ftp)\:\/\/[^"]+"[^>]*>.*<img[^>]*>.*</a>)",
    R"(\<\!\-\-.*?\-\-[\ \t\r\n]*\>)",
    R"(<\ *script[^>]*>(.*)<[^\/]*/script[^>]*>)",
    R"([\r\n]begin [0-9]* [a-z0-9\.\-\_][\r\n]+.+[\r\n]end[\r\n])",
    R"(^content-type:.{1,40}name([^\n]{1,40})\.zip)",
    R"(\W*for FREE\W*)",
    R"(\W*?for FREE)",
    R"(\W*barely\W*.{0,15}\W*legal\W*)",
    R"(\W*\$\$\$free)",
    R"(\W*_for free)",
    R"([(just)\W*]*(click)\W+(here|me|this))",
    R"([\r\n\t\ ]*((https?\:\/+)|(www\.))[a-z0-9\.\/]*[\r\n\t\ ]*)",
    R"(&nbsp;)",
    R"((she|her).{1,10}(want|like|has))",
    R"(\bfor(\s+)free)",
    R"((?<=a)for free)",
    R"(\Gfree\s)",
    R"((fr)ee\1)",
    R"(freed?om)",
    R"((free){2}dom)",
};

// Joins zero to 24 pieces drawn with replacement, so a text may be empty. The pieces mix cases,
// line breaks and high bytes so that caseless, multiline and non-word paths of the expressions are
// reached.
std::string RandomText(std::mt19937& random) {
  static const char* const pieces[] = {
      "BEGIN PGP SIGNATURE", "begin pgp signature", "---", "this", "THIS", "multi", "Multi", "part", "message",
      "<a href=\"http://x.example/\">", "<img src=\"y\">", "</a>", "</A>", "<!--", "-->", "--", "<script>",
      "</script>", "\nbegin 644 f.txt\n", "x\nend\n", "content-type: text/plain; name=\"a.zip\"", "Content-Type:",
      "for FREE", "For free", "for  free", "freedom", "freeom", "freefreedom", "&nbsp;", "&NBSP;", "she", "her",
      "wants", "likes", "afor free", "free ", "frfree", " ", "\r\n", "\n", "\t", ".", "\xe9", "\xff", "x", "e",
      "$$$free", "$$", "_for free", "barely", "Legal", "legal ", "...", "click here", "(just) Click", "CLICK ME",
      "http://x.example/a", " www.example", "https:/",
  };
  // std::size keeps the bound right when pieces are added.
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 24);
  std::string text;
  for (int n = count(random); n > 0; --n) text += pieces[piece(random)];
  return text;
}

// Everything one search run shows, flattened so two runs compare with a single equality.
struct Walk {
  std::vector<size_t> positions;  // every group's position and length, match after match
  // Whether the search that ended the run gave up at the engine's limit.
  bool limitHit = false;
};

// Builds a fresh Pattern, runs Exec from offset and then ExecNext until no match. For groups 0
// through SubExprCount it records MatchPos and MatchLen; groups that took no part give npos and 0,
// so a different alternative shows up as a difference.
Walk WalkFrom(const char* expression, PatternModifiers modifiers, const std::string& text, size_t offset) {
  Pattern pattern(expression, modifiers);
  Walk walk;
  for (bool found = pattern.Exec(text, offset); found; found = pattern.ExecNext())
    for (size_t group = 0; group <= pattern.SubExprCount(); ++group) {
      walk.positions.push_back(pattern.MatchPos(group));
      walk.positions.push_back(pattern.MatchLen(group));
    }
  // Read after the loop, so it reflects the search that ended it.
  walk.limitHit = pattern.LimitHit();
  return walk;
}

// The template puts both the whole match and group 1 into each replacement, so a guarded search
// that picked another span or group changes the string.
std::string ReplaceAll(const char* expression, PatternModifiers modifiers, const std::string& text) {
  Pattern pattern(expression, modifiers);
  return pattern.Replace(text, "<$0|$1>");
}

TEST(PatternRequiredTexts, GuardedSearchesAgreeWithPcre2) {
  // A fixed seed draws the same texts and offsets on every run, so a failure reproduces.
  std::mt19937 random(20261214);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = RandomText(random);
    // The offset may equal text.size(), a search from the very end.
    std::uniform_int_distribution<size_t> offsetOf(0, text.size());
    const size_t offset = offsetOf(random);
    for (const char* expression : kExpressions)
      for (int flags = 0; flags < 8; ++flags) {
        PatternModifiers modifiers;
        modifiers.i = flags & 1;
        modifiers.g = flags & 2;
        modifiers.m = flags & 4;
        // The unguarded run is the reference; guards are on only for the second walk and the
        // second ReplaceAll.
        SetRequiredTextGuards(false);
        const Walk plain = WalkFrom(expression, modifiers, text, offset);
        const std::string plainReplaced = ReplaceAll(expression, modifiers, text);
        SetRequiredTextGuards(true);
        const Walk guarded = WalkFrom(expression, modifiers, text, offset);
        // ASSERT stops at the first differing case, so the output names one expression, flag set
        // and text.
        ASSERT_EQ(guarded.positions, plain.positions) << expression << " flags " << flags << " in " << text;
        ASSERT_EQ(guarded.limitHit, plain.limitHit) << expression;
        ASSERT_EQ(ReplaceAll(expression, modifiers, text), plainReplaced) << expression << " in " << text;
      }
  }
}

// An expression opening with a repeated class ("\W*", "[\r\n\t\ ]*", a class holding the rest's
// own bytes) first seeks the rest of it alone and starts the whole search at the class's bytes
// ahead of that; written "(?:class*)" it is searched as before. Rests that open with
// alternatives, with a non-word byte, a look-behind, a back reference, a top-level alternative
// the repeat does not reach, lazy and possessive marks, every modifier set.
TEST(PatternRequiredTexts, RestAfterALeadingRepeatedClassSearchesAsTheWhole) {
  const char* const rests[] = {
      R"((fast|free|easy|big)\s*(money|\$+|bucks|cash))",
      R"((to(\sbe\s)*.{2,20}((remove)d*)|((un){0,1}subscribe))\W*)",
      R"(for free|\$\$)",
      R"((?<=\s)fr?e+)",
      R"((\$)\1free)",
      R"(\$+free)",
      R"(([a-z][-_\.\,\:\;\'\~\s]{1,3}){5,})",
      R"(\bfree\b.{0,5}(dom)?)",
      R"(\W)",
      R"((click)\W+(here|me))",
  };
  // "[(just)\W*]" is a single class holding parentheses, letters, \W and a star, not a group.
  const char* const classes[] = {R"(\W)", R"([\r\n\t\ ])", R"([(just)\W*])", R"(\s)", R"([a-z$])"};
  std::mt19937 random(1412);
  for (int round = 0; round < 300; ++round) {
    const std::string text = RandomText(random);
    std::uniform_int_distribution<size_t> offsetOf(0, text.size());
    const size_t offset = offsetOf(random);
    for (const char* rest : rests)
      for (const char* leadingClass : classes)
        for (const char* mark : {"", "?", "+"})
          for (int flags = 0; flags < 8; ++flags) {
            PatternModifiers modifiers;
            modifiers.i = flags & 1;
            modifiers.g = flags & 2;
            modifiers.m = flags & 4;
            // Example: class "\s", mark "?" and rest "\W" give "\s*?\W" here and "(?:\s*?)\W"
            // below. The non-capturing group adds no group number, so both walks have the same
            // groups.
            const std::string leading = std::string(leadingClass) + "*" + mark + rest;
            const std::string grouped = "(?:" + std::string(leadingClass) + "*" + mark + ")" + rest;
            SetRequiredTextGuards(false);
            // The grouped form with guards off is the reference; the leading form is then searched
            // with guards on.
            const Walk plain = WalkFrom(grouped.c_str(), modifiers, text, offset);
            const std::string plainReplaced = ReplaceAll(grouped.c_str(), modifiers, text);
            SetRequiredTextGuards(true);
            const Walk walked = WalkFrom(leading.c_str(), modifiers, text, offset);
            ASSERT_EQ(walked.positions, plain.positions) << leading << " flags " << flags << " in " << text;
            ASSERT_EQ(ReplaceAll(leading.c_str(), modifiers, text), plainReplaced) << leading << " in " << text;
          }
  }
}

}  // namespace
}  // namespace korvant
