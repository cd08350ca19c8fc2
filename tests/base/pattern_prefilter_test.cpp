#include "base/pattern_prefilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/pattern.h"

namespace korvant {
namespace {

bool Pcre2Matches(std::string_view expression, bool caseless, std::string_view text) {
  PatternModifiers modifiers;
  modifiers.i = caseless;
  return Pattern(expression, modifiers).Exec(text);
}

TEST(TranslateForPrefilter, LargeCountsWidenToStarOrPlus) {
  EXPECT_EQ(TranslateForPrefilter("a{2}b{1,30}c{0,99}d{3,}e{1,120}f{0,100}g{100}h{10,}", false),
            "a{2}b{1,30}c{0,99}d{3,}e+f*g+h+");
  EXPECT_EQ(TranslateForPrefilter("x{,3}", false), "x\\{,3\\}");  // literal in the dialect
}

// Where Hyperscan reads an expression otherwise than the dialect, the expression is not
// given to it, so the answer stays "may match" whenever PCRE2 matches.
TEST(PatternPrefilter, CornersOfTheDialectStayCandidates) {
  struct Case {
    std::string_view expression;
    bool caseless;
    std::string_view text;
  };
  const Case cases[] = {
      {"\xE4pfel", true, "\xC4PFEL"},      // ä / Ä fold by code page 1252
      {"\xFF", true, "\x9F"},              // ÿ / Ÿ
      {"a\\Sb", false, "a\x0b" "b"},       // vertical tab is no blank in the dialect
      {"a[^\\s]b", false, "a\x0b" "b"},
      {"(\\w)\\1", false, "xx"},           // back reference
      {"(?m)^b", false, "a\rb"},           // a lone CR ends a line
      {"a{0,2}", false, "b"},              // matches the empty text anywhere
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Pcre2Matches(c.expression, c.caseless, c.text)) << c.expression;
    EXPECT_TRUE(PatternPrefilter::MayMatch(c.expression, c.caseless, c.text)) << c.expression;
    EXPECT_TRUE(PatternPrefilter({c.expression}, c.caseless).Candidates(c.text)[0]) << c.expression;
  }
}

// A process loads the set an earlier one compiled; what it loads (or, from a damaged file,
// compiles again) must answer as the set compiled fresh, the expressions Hyperscan does not
// judge included.
TEST(PatternPrefilter, CachedSetAnswersAsTheCompiledOne) {
  if (!PatternPrefilter::Available()) GTEST_SKIP() << "built without Hyperscan";
  const std::filesystem::path cache = std::filesystem::temp_directory_path() / "korvant-prefilter-cache-test";
  std::filesystem::remove_all(cache);
  const char* before = std::getenv("XDG_CACHE_HOME");
  const std::string saved = before ? before : "";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  const std::vector<std::string_view> expressions = {"bulk\\W*e-*mail", "(\\w)\\1", "seen on\\W*(TV|radio)", "a{0,2}"};
  const std::vector<std::string_view> texts = {"nothing here", "bulk email", "seen on radio", "BULK E-MAIL SEEN ON TV"};
  const auto answers = [&] {
    const PatternPrefilter prefilter(expressions, true);
    std::vector<std::vector<bool>> all;
    for (std::string_view text : texts) all.push_back(prefilter.Candidates(text));
    return all;
  };
  const auto fresh = answers();
  EXPECT_EQ(fresh[0], (std::vector<bool>{false, true, false, true}));
  ASSERT_FALSE(std::filesystem::is_empty(cache / "korvant"));
  EXPECT_EQ(answers(), fresh);  // loaded
  for (const auto& file : std::filesystem::directory_iterator(cache / "korvant")) {
    std::filesystem::resize_file(file.path(), std::filesystem::file_size(file.path()) / 2);
  }
  EXPECT_EQ(answers(), fresh);  // damaged: compiled again
  if (before)
    ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
  std::filesystem::remove_all(cache);
}

TEST(PatternPrefilter, RulesOutAnExpressionWhoseWordsAreMissing) {
  if (!PatternPrefilter::Available()) GTEST_SKIP() << "built without Hyperscan";
  const std::vector<std::string_view> expressions = {"bulk\\W*e-*mail", "seen on\\W*\\s*(TV|A\\.*B\\.*C)"};
  const PatternPrefilter prefilter(expressions, true);
  EXPECT_EQ(prefilter.Candidates("nothing to see here"), (std::vector<bool>{false, false}));
  EXPECT_EQ(prefilter.Candidates("BULK  E--MAIL, as seen on TV"), (std::vector<bool>{true, true}));
}

// Several expressions in one scan that ends once all are candidates: each must get the answer
// its own MayMatch gives, whether the scan ended early, ran through, or had none to run.
TEST(PatternPrefilter, EachOfSeveralAnswersAsItsOwnMayMatch) {
  const std::vector<std::vector<std::string_view>> lists = {
      {"bulk\\W*e-*mail", "seen on\\W*(TV|radio)"},
      {"bulk\\W*e-*mail", "(\\w)\\1", "<a[^>]*>.*</a>"},
      {"(\\w)\\1"},
      {"<a[^>]*>.*</a>"},
  };
  const std::vector<std::string_view> words = {"bulk ", "e-mail ", "seen on ", "TV ", "radio ", "<a href=x>", "</a>", "xx ", "z "};
  std::mt19937 random(20261214);
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::vector<std::string> texts = {"", "nothing here", "bulk email seen on TV", "seen on radio then bulk e-mail",
                                    "<a b>c</a> bulk email"};
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int w = 0; w < 6; ++w) text += words[pick(random)];
    texts.push_back(text);
  }
  for (bool caseless : {false, true}) {
    for (const auto& list : lists) {
      for (const std::string& text : texts) {
        const std::vector<bool> each = PatternPrefilter::MayMatchEach(list, caseless, text);
        ASSERT_EQ(each.size(), list.size());
        for (size_t i = 0; i < list.size(); ++i) {
          EXPECT_EQ(each[i], PatternPrefilter::MayMatch(list[i], caseless, text)) << list[i] << " in " << text;
          if (Pcre2Matches(list[i], caseless, text)) {
            EXPECT_TRUE(each[i]) << list[i] << " in " << text;
          }
        }
      }
    }
  }
}

// One-class runs stay out of the Hyperscan set (Pattern's skip scan is cheaper than the
// prefilter), so they must come back as candidates for every text, while the set still rules
// out the other expressions; no expression PCRE2 matches may ever be ruled out.
TEST(PatternPrefilter, ClassRunsStayCandidatesAndNothingMatchingIsRuledOut) {
  const std::vector<std::string_view> expressions = {
      "[bcdfghjklmnpqrstvwxz]{8,}", "[bcdfghjklmnpqrstvwxz]{5,}", "[a-zA-Z0-9\\+\\/\\=]{15,}", "[0-9]+",
      "[xyz]",                      "strength\\W*(trick|trial)",  "([bcd]{2,})+q",                     "z{3}"};
  const PatternPrefilter prefilter(expressions, true);
  const bool hyperscan = PatternPrefilter::Available();
  if (hyperscan) {
    EXPECT_EQ(prefilter.Candidates("a e i o u"),
              (std::vector<bool>{true, true, true, true, true, false, false, false}));
  }
  std::mt19937 random(7);
  const std::string_view pieces[] = {"a", "e", "str", "ength", "trick", " ", "-", "BCDQ", "xyzzz", "9", "+/=",
                                     "STRENGTH", "nght", "\xE4", "\n"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = static_cast<int>(random() % 24); n > 0; --n) text += pieces[random() % std::size(pieces)];
    const std::vector<bool> candidates = prefilter.Candidates(text);
    for (size_t i = 0; i < expressions.size(); ++i) {
      if (Pcre2Matches(expressions[i], true, text)) {
        EXPECT_TRUE(candidates[i]) << expressions[i] << " in " << text;
      }
    }
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(candidates[i]) << expressions[i];
  }
}

std::vector<size_t> MatchPositions(Pattern& re, std::string_view text) {
  std::vector<size_t> positions;
  for (bool found = re.Exec(text); found; found = re.ExecNext()) positions.push_back(re.MatchPos());
  return positions;
}

// One-class expressions search by a byte table; it must answer as PCRE2's own loop does,
// which the same class inside a group still takes.
TEST(SingleClassPattern, SearchesAndReplacesAsThePcre2Loop) {
  std::string every;
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  for (std::string_view cls : {"[^a-z\xE5\xE4\xF6" "A-Z\xC5\xC4\xD6" "0-9]", "[\\!\\?\\.\\,\\-\\*]", "[\\r\\n]",
                               "[\\s\xFF]", "[]x]"}) {
    for (bool caseless : {false, true}) {
      PatternModifiers m;
      m.i = caseless;
      Pattern table(cls, m);
      Pattern general("(?:" + std::string(cls) + ")", m);
      EXPECT_EQ(table.Replace(every, "_"), general.Replace(every, "_")) << cls;
      EXPECT_EQ(MatchPositions(table, every), MatchPositions(general, every)) << cls;
    }
  }
}

std::vector<std::pair<size_t, size_t>> MatchSpans(Pattern& re, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (bool found = re.Exec(text); found; found = re.ExecNext()) spans.emplace_back(re.MatchPos(), re.MatchLen());
  return spans;
}

// A repeated class searches by the same table, run by run; greedy and lazy, bounded and not,
// runs shorter than the least count, and shapes left to PCRE2 ({0,m}, "{,m}", "+?") alike.
TEST(SingleClassPattern, RepeatedClassFindsTheRunsPcre2Finds) {
  const std::string text = "a ab abc abcd abcdefghij 1 12 123 1234567 \t\t \r\n\r\n AbC x{,3} \xC4\xE4\xE4 z";
  for (std::string_view expression : {"[a-z]+", "[0-9]{3}", "[a-z]{2,}", "[a-c]{2,4}", "[\\s]{1,3}", "[\xe4]{2}",
                                      "[a-z]{1}", "[x]{0,3}", "[x]{,3}", "[a-z]+?", "[a-z]{3,2}"}) {
    for (bool caseless : {false, true}) {
      for (bool greedy : {true, false}) {
        PatternModifiers m;
        m.i = caseless;
        m.g = greedy;
        Pattern table(expression, m);
        const std::string_view cls = expression.substr(0, expression.find(']') + 1);
        Pattern general("(?:" + std::string(cls) + ")" + std::string(expression.substr(cls.size())), m);
        const std::string where = std::string(expression) + (caseless ? " i" : "") + (greedy ? "" : " lazy");
        bool compiles = true;
        try {
          general.Exec(text);
        } catch (const EPatternError&) {
          compiles = false;
        }
        if (!compiles) {
          EXPECT_THROW(table.Exec(text), EPatternError) << where;
          continue;
        }
        EXPECT_EQ(MatchSpans(table, text), MatchSpans(general, text)) << where;
        EXPECT_EQ(table.Replace(text, "<$0>"), general.Replace(text, "<$0>")) << where;
      }
    }
  }
}

// The run search reads the last byte of each window first and skips what it rules out; on
// texts of runs just shorter and longer than the least count, from every offset, it must
// find what PCRE2 finds, and replacing in place must give what Replace gives.
TEST(SingleClassPattern, RunSearchSkippingAheadAgreesWithPcre2) {
  std::mt19937 random(1214);
  const std::string bytes = "bcdfgBCDFaeiou .\xe4\xc4";
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t length = random() % 80;
    for (size_t i = 0; i < length; ++i) text += bytes[random() % (random() % 3 ? 9 : bytes.size())];
    const size_t least = 1 + random() % 9;
    const std::string upper = random() % 2 ? "" : std::to_string(least + random() % 4);
    const std::string counts = std::to_string(least) + "," + upper;
    const std::string expression = "[bcdfg]{" + counts + "}";
    PatternModifiers m;
    m.i = random() % 2;
    m.g = random() % 4 != 0;
    Pattern table(expression, m);
    Pattern general("(?:[bcdfg]){" + counts + "}", m);
    const std::string where = expression + " in \"" + text + "\"";
    EXPECT_EQ(MatchSpans(table, text), MatchSpans(general, text)) << where;
    const size_t offset = text.empty() ? 0 : random() % text.size();
    ASSERT_EQ(table.Exec(text, offset), general.Exec(text, offset)) << where << " from " << offset;
    EXPECT_EQ(table.MatchPos(), general.MatchPos()) << where << " from " << offset;
    EXPECT_EQ(table.MatchLen(), general.MatchLen()) << where << " from " << offset;
    std::string inPlace = text;
    table.ReplaceIn(inPlace, "<$0>");
    EXPECT_EQ(inPlace, general.Replace(text, "<$0>")) << where;
  }
}

// The run search reads blocks of 64 bytes as bit masks; runs that start or end at a block's
// edge, that reach into the next block or the text's end, longer than a block (least counts
// up to 70, past what the masks take), from every sort of offset, must be found as PCRE2
// finds them.
TEST(SingleClassPattern, RunSearchByBlocksAgreesWithPcre2AcrossBlockEdges) {
  std::mt19937 random(1406);
  for (int round = 0; round < 300; ++round) {
    const size_t least = 1 + random() % (random() % 4 ? 12 : 70);
    std::string text(random() % 400, ' ');
    for (size_t i = 0; i < text.size();) {
      const size_t runLength = random() % 3 ? random() % (least + 3) : least + random() % 80;
      for (size_t j = 0; j < runLength && i < text.size(); ++j) text[i++] = "bcdfgBC"[random() % 7];
      if (i < text.size()) text[i++] = " ae\xe4."[random() % 5];
    }
    const std::string upper = random() % 2 ? "" : std::to_string(least + random() % 70);
    const std::string counts = std::to_string(least) + "," + upper;
    PatternModifiers m;
    m.i = random() % 2;
    m.g = random() % 4 != 0;
    Pattern table("[bcdfg]{" + counts + "}", m);
    Pattern general("(?:[bcdfg]){" + counts + "}", m);
    const std::string where = "{" + counts + "} in \"" + text + "\"";
    EXPECT_EQ(MatchSpans(table, text), MatchSpans(general, text)) << where;
    for (size_t offset : {size_t{63}, size_t{64}, size_t{65}, text.size() / 2, text.size() - least, text.size()}) {
      if (offset > text.size()) continue;
      ASSERT_EQ(table.Exec(text, offset), general.Exec(text, offset)) << where << " from " << offset;
      EXPECT_EQ(table.MatchPos(), general.MatchPos()) << where << " from " << offset;
      EXPECT_EQ(table.MatchLen(), general.MatchLen()) << where << " from " << offset;
    }
  }
}

// Replacing in place leaves a text without a match as it was and otherwise gives Replace's
// result, for the one-byte table path and the general loop alike.
TEST(SingleClassPattern, ReplaceInGivesWhatReplaceGives) {
  const std::vector<std::string> texts = {"", "plain words", "a.b,c!!d", "..", "x\r\ny\n", "\xe4\xc4."};
  for (std::string_view expression : {"[\\!\\?\\.\\,]", "[\\r\\n]", "[\xe4]", "(\\.)+", "b|y"}) {
    for (std::string_view replacement : {"", " ", "__", "<$0>"}) {
      for (const std::string& text : texts) {
        PatternModifiers m;
        m.i = true;
        Pattern re(expression, m);
        std::string inPlace = text;
        re.ReplaceIn(inPlace, replacement);
        EXPECT_EQ(inPlace, re.Replace(text, replacement)) << expression << " " << replacement << " in " << text;
      }
    }
  }
}

}  // namespace
}  // namespace korvant
