/*
 * Checks the regular-expression dialect that Pattern offers, and its state between searches. A
 * Pattern takes an expression and PatternModifiers. It compiles only when searched, so a bad
 * expression throws EPatternError from Exec, not from the constructor. It keeps the last search's
 * match, groups and limit flag for Match, MatchPos, MatchLen and LimitHit. Several tests probe how
 * compiled code is shared: a reused expression buffer, modifiers changed between searches, and
 * four threads at once.
 */
#include "base/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvant {
namespace {

// Modifier changes from the defaults, e.g. "i", "-g", "m -s".
PatternModifiers ModifiersFrom(std::string_view changes) {
  PatternModifiers m;
  // A '-' turns only the next letter off, and after each letter or blank on is true again. So "-g
  // i" gives g off and i on, and an unknown letter changes nothing.
  bool on = true;
  for (char c : changes) {
    if (c == '-') { on = false; continue; }
    if (c == ' ') { on = true; continue; }
    if (c == 'i') m.i = on;
    if (c == 's') m.s = on;
    if (c == 'g') m.g = on;
    if (c == 'm') m.m = on;
    if (c == 'x') m.x = on;
    on = true;
  }
  return m;
}

// One dialect case: rule names the row in failure output, and modifiers is read by ModifiersFrom
// from the defaults.
struct DialectRow {
  const char* rule;
  std::string pattern;
  const char* modifiers;
  std::string text;
  bool matches;
  const char* matched = nullptr;  // the whole match, when worth checking
};

// Byte escapes stand for code page 1252 characters; e.g. "\xe4" under i matches "\xc4". 0x9F pairs
// with 0xFF, outside the 0xC0 to 0xDE block where the other capitals sit.
const std::vector<DialectRow> kDialectRows = {
    // case folding by code page 1252
    {"a-umlaut folds to A-umlaut", "\xe4", "i", "\xc4", true},
    {"A-umlaut folds to a-umlaut", "\xc4", "i", "\xe4", true},
    {"folding inside a word", "b\xe4r", "i", "B\xc4R", true, "B\xc4R"},
    {"folding inside a range", "[\xe0-\xe5]", "i", "\xc4", true},
    {"s-caron pair", "\x9a", "i", "\x8a", true},
    {"no folding without i", "\xe4", "", "\xc4", false},
    {"division sign is not a letter", "\xf7", "i", "\xd7", false},
    {"y-diaeresis literal", "\xff", "i", "\x9f", true},
    {"Y-diaeresis literal", "\x9f", "i", "\xff", true},
    {"y-diaeresis as required byte", "x\xff", "i", "x\x9f", true},
    {"y-diaeresis escaped", "x\\xff", "i", "X\x9f", true},
    {"y-diaeresis braced escape", "\\x{ff}", "i", "\x9f", true},
    {"y-diaeresis in a class", "[\xff]", "i", "\x9f", true},
    {"y-diaeresis in a negated class", "[^\xff]", "i", "\x9f", false},
    {"class with trailing dash keeps the dash", "[a\xff-]", "i", "-", true},
    {"class with trailing dash still folds", "[a\xff-]", "i", "\x9f", true},
    {"class with trailing dash makes no range", "[a\xff-]", "i", "b", false},
    {"y-diaeresis stays caseful without i", "\xff", "", "\x9f", false},
    // ASCII-only word classes
    {"\\w is ASCII", "\\w", "", "\xe4", false},
    {"\\w is ASCII under i", "\\w", "i", "\xc4", false},
    {"\\W takes a-umlaut", "\\W", "", "\xe4", true},
    {"alpha class is ASCII", "[[:alpha:]]", "", "\xe4", false},
    {"\\w takes underscore", "\\w", "", "_", true},
    {"\\b sees a-umlaut as a non-word", "\\bx\\b", "", "\xe4x\xe4", true},
    {"\\b between ASCII letters", "\\bx\\b", "", "axa", false},
    // \s without vertical tab
    {"\\s skips VT", "\\s", "", "\x0b", false},
    {"[\\s] skips VT", "[\\s]", "", "\x0b", false},
    {"\\S takes VT", "\\S", "", "\x0b", true},
    {"\\s takes the five blanks", "\\s+", "", "x \t\r\n\fx", true, " \t\r\n\f"},
    // braces that open no quantifier
    {"{,n} is literal", "a.{,10}", "", "xab{,10}", true, "ab{,10}"},
    {"{,n} after any one character", ".{,10}", "", "{,10}", false},
    {"{,n} is no quantifier", "a.{,10}b", "", "axxb", false},
    {"{n} counts", "a{2}", "", "caab", true, "aa"},
    {"{n,} counts", "a{2,}", "", "aaab", true, "aaa"},
    {"{n,m} counts", "a{1,2}", "", "aaab", true, "aa"},
    {"blank inside braces is literal", "x{ 2}", "", "x{ 2}", true},
    {"unterminated brace is literal", "a{1,2", "", "a{1,2", true},
    {"lone brace is literal", "{", "", "x{", true},
    {"stray closing brace is literal", "a}", "", "a}", true},
    // greedy on and off
    {"greedy by default", "a.*b", "", "aXbYb", true, "aXbYb"},
    {"g off makes quantifiers lazy", "a.*b", "-g", "aXbYb", true, "aXb"},
    {"g off keeps lazy quantifiers lazy", "a.*?b", "-g", "aXbYb", true, "aXb"},
    {"g off keeps lazy braces lazy", "a.{1,3}?b", "-g", "aXbYb", true, "aXb"},
    {"g off leaves group syntax alone", "(?:a|b)+?", "-g", "ab", true, "a"},
    // anchors and line breaks
    {"$ ignores a final line break", "abc$", "", "abc\n", false},
    {"$ at the very end", "abc$", "", "abc", true},
    {"^ only at the start without m", "^b", "", "a\nb", false},
    {"m anchors lines", "^b$", "m", "a\nb\nc", true},
    {"m anchors CR LF lines", "^b$", "m", "a\r\nb\r\nc", true},
    {"m anchors lone CR lines", "^b$", "m", "a\rb\rc", true},
    {"dot takes line breaks by default", "a.b", "", "a\nb", true},
    {"dot without s skips LF", "a.b", "-s", "a\nb", false},
    {"dot without s skips CR", "a.b", "-s", "a\rb", false},
    // other modifiers
    {"i off by default", "ABC", "", "abc", false},
    {"i on", "ABC", "i", "abc", true},
    {"x ignores blanks", "a b", "x", "ab", true},
    {"blanks count without x", "a b", "", "ab", false},
};

TEST(PatternDialect, EveryRuleRow) {
  for (const DialectRow& row : kDialectRows) {
    // A fresh Pattern per row, so no match state carries over between rows.
    Pattern re(row.pattern, ModifiersFrom(row.modifiers));
    bool found = false;
    // A throw fails the row and stops the whole test there.
    ASSERT_NO_THROW(found = re.Exec(row.text)) << row.rule;
    EXPECT_EQ(found, row.matches) << row.rule;
    if (found && row.matched) {
      EXPECT_EQ(re.Match(), row.matched) << row.rule;
    }
  }
}

TEST(PatternDialect, SearchesFromAnOffset) {
  Pattern re("abc");
  // The search starts at 1, so the "abc" at 0 is skipped and the one at 3 found.
  ASSERT_TRUE(re.Exec("abcabc", 1));
  EXPECT_EQ(re.MatchPos(), 3u);
  EXPECT_EQ(re.MatchLen(), 3u);
  // From 4 only "bc" is left.
  EXPECT_FALSE(re.Exec("abcabc", 4));
  // An offset past the end gives no match rather than an error.
  EXPECT_FALSE(re.Exec("abc", 99));

  Pattern lookBehind("(?<=a)b");  // bytes before the offset still count
  ASSERT_TRUE(lookBehind.Exec("ab", 1));
  EXPECT_EQ(lookBehind.MatchPos(), 1u);
}

TEST(PatternDialect, ExecNextWalksAllMatches) {
  Pattern re("\\d+");
  const std::string text = "1 22 333";
  std::vector<std::string> found;
  // ExecNext resumes after the previous match, so each run of digits comes once.
  for (bool ok = re.Exec(text); ok; ok = re.ExecNext()) found.push_back(re.Match());
  EXPECT_EQ(found, (std::vector<std::string>{"1", "22", "333"}));
}

TEST(PatternDialect, GroupsReportPositionAndText) {
  Pattern re("(\\w+)@(\\w+)");
  ASSERT_TRUE(re.Exec("mail joe@host now"));
  EXPECT_EQ(re.SubExprCount(), 2u);
  EXPECT_EQ(re.MatchPos(1), 5u);
  EXPECT_EQ(re.Match(1), "joe");
  EXPECT_EQ(re.Match(2), "host");

  Pattern either("(a)|(b)");
  ASSERT_TRUE(either.Exec("b"));
  EXPECT_EQ(either.MatchPos(1), Pattern::npos);
  EXPECT_EQ(either.MatchLen(1), 0u);
  EXPECT_EQ(either.Match(2), "b");
  EXPECT_EQ(either.MatchPos(7), Pattern::npos);
}

TEST(PatternDialect, ReplaceAllLeftToRight) {
  // Matches do not overlap: on "v.i.a.g.r.a", "v.i" becomes "vi", and the search resumes at
  // ".a.g", which gives "ag" and then "ra". "x*" matches empty at each position and at the end, so
  // "abc" becomes "-a-b-c-". A $ not followed by a digit is copied as it stands.
  struct Row {
    const char* pattern;
    const char* replacement;
    const char* text;
    const char* expected;
  } rows[] = {
      {"([a-z0-9])[\\!\\?\\.\\,\\-\\*]([a-z0-9])", "$1$2", "v.i.a.g.r.a", "vi.ag.ra"},
      {"(\\W)\\1+", "$1", "a!!!b  c", "a!b c"},
      {"x*", "-", "abc", "-a-b-c-"},
      {"b", "[$0]", "abc", "a[b]c"},
      {"b", "$x$", "abc", "a$x$c"},
      {"(a)|(b)", "<$2>", "ab", "<><b>"},
      {"q", "z", "abc", "abc"},
  };
  for (const Row& row : rows) {
    Pattern re(row.pattern);
    EXPECT_EQ(re.Replace(row.text, row.replacement), row.expected) << row.pattern;
  }
}

TEST(PatternDialect, CompileErrorsThrowWithTheEngineMessage) {
  // Construction with an unclosed group does not throw; the error surfaces at the first Exec.
  Pattern unclosed("(abc");
  try {
    unclosed.Exec("abc");
    FAIL() << "no exception";
  } catch (const EPatternError& e) {
    // The message comes from the engine, so only one word of it is checked.
    EXPECT_NE(std::string(e.what()).find("parenthesis"), std::string::npos) << e.what();
  }
  Pattern empty;
  EXPECT_THROW(empty.Exec("abc"), EPatternError);  // no expression never matches everything
  // Reversed counts {2,1} make compilation fail.
  Pattern badRange("{2,1}x|a{2,1}");
  EXPECT_THROW(badRange.Exec("aa"), EPatternError);
}

TEST(PatternDialect, CatastrophicBacktrackingGivesUpAsNoMatch) {
  // About 100 KiB of 'a' then '!', so $ never matches and the nested repeat backtracks until the
  // engine's limit.
  const std::string text = std::string(100 * 1024, 'a') + "!";
  // LimitHitCount is a running total over all Patterns, so it is compared with its earlier value,
  // not with zero.
  const uint64_t before = Pattern::LimitHitCount();
  Pattern re("(a+)+$");
  EXPECT_FALSE(re.Exec(text));
  EXPECT_TRUE(re.LimitHit());
  EXPECT_GT(Pattern::LimitHitCount(), before);
  // Replace treats a search that hit the limit as no match and returns the text unchanged.
  EXPECT_EQ(re.Replace(text, "x"), text);

  EXPECT_TRUE(re.Exec("aaa"));  // the flag belongs to the last search only
  EXPECT_FALSE(re.LimitHit());
}

TEST(PatternDialect, LongAlternationsDoNotRunOutOfStack) {
  std::string text;
  while (text.size() < 400 * 1024) text += "ab";
  Pattern re("(a|b)*c");
  EXPECT_TRUE(re.Exec(text + "c"));
  EXPECT_FALSE(re.LimitHit());
}

TEST(PatternDialect, ModifiersCanChangeBetweenSearches) {
  Pattern re("ABC");
  EXPECT_FALSE(re.Exec("abc"));
  // Modifiers is a public field, and the next Exec uses the new value.
  re.Modifiers.i = true;
  EXPECT_TRUE(re.Exec("abc"));
  re.SetExpression("XYZ");
  EXPECT_FALSE(re.Exec("abc"));
}

// Compiled code is found by the address of the expression first; a buffer that holds
// another expression at the same address, of the same length or not, must get its own code.
TEST(PatternDialect, AReusedExpressionBufferGetsItsOwnCode) {
  std::string buffer = "abc";
  EXPECT_TRUE(Pattern(buffer).Exec("abc"));
  // The same buffer now holds another expression of the same length.
  buffer.replace(0, 3, "xyz");
  EXPECT_FALSE(Pattern(buffer).Exec("abc"));
  EXPECT_TRUE(Pattern(buffer).Exec("xyz"));
  // resize(2) leaves "xy", a shorter expression; it matches "XY" with i and not without.
  buffer.resize(2);
  EXPECT_TRUE(Pattern(buffer, ModifiersFrom("i")).Exec("XY"));
  EXPECT_FALSE(Pattern(buffer).Exec("XY"));

  Pattern re("a+b");
  EXPECT_FALSE(re.Exec("AAB"));
  re.Modifiers.i = true;
  // Passes the Pattern its own expression back after changing i; the text must survive being set
  // from itself.
  re.SetExpression(re.Expression());
  EXPECT_TRUE(re.Exec("AAB"));
  EXPECT_EQ(re.Expression(), "a+b");
}

TEST(PatternDialect, ThreadsShareTheCacheSafely) {
  // Each expression matches the shared text with i on: "\xe4+" at "\xc4\xe4", "[\xff]" at "\x9f",
  // and "a{,2}" at its own literal bytes.
  const std::vector<std::string> patterns = {"\xe4+", "b\\w+", "[\xff]", "(x)(y)?z", "a{,2}"};
  auto work = [&](int seed, int* failures) {
    for (int round = 0; round < 300; ++round) {
      Pattern re(patterns[(seed + round) % patterns.size()], ModifiersFrom("i"));
      const bool ok = re.Exec("..\xc4\xe4 bar \x9f xz a{,2}");
      // Each thread counts into its own slot, so no counter is shared between threads.
      if (!ok) ++*failures;
    }
  };
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, t, &failures[t]);
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace korvant
