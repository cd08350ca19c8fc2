// A row that begins its search near its literals must find exactly what the search from the
// text's start finds: the same matches at the same places, the same limits hit.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/pattern.h"
#include "filter/rule_runner.h"
#include "rules/body_rules.h"
#include "rules/subject_rules.h"

namespace korvant {
namespace {

struct Search {
  std::vector<std::pair<size_t, size_t>> matches;  // start and length, first three
  bool limitHit = false;

  bool operator==(const Search&) const = default;
};

void PrintTo(const Search& search, std::ostream* out) {
  for (const auto& [start, length] : search.matches) *out << start << "+" << length << " ";
  *out << (search.limitHit ? "limit hit" : "");
}

Search SearchFrom(std::string_view pattern, std::string_view text, size_t from) {
  Search result;
  if (from == std::string_view::npos) return result;
  PatternModifiers caseless;
  caseless.i = true;
  Pattern re(pattern, caseless);
  for (bool found = re.Exec(text, from); found && result.matches.size() < 3; found = re.ExecNext())
    result.matches.emplace_back(re.MatchPos(), re.MatchLen());
  result.limitHit = re.LimitHit();
  return result;
}

// The pieces texts are made of: the literals, their halves, the words of the expression and
// bytes around them, so that literals stand at every distance from the words that open a
// repeat.
std::vector<std::string> PiecesOf(std::string_view pattern, const SearchStart& start) {
  std::vector<std::string> pieces = {" ", "  ", "x", "\r\n", ".", "'", "\xC4", "0123456789"};
  for (const SearchStart::Literal& sought : start.literals) {
    const std::string_view literal = sought.text;
    if (literal.empty()) continue;
    pieces.emplace_back(literal);
    pieces.emplace_back(literal.substr(0, literal.size() / 2));
    pieces.emplace_back(literal.substr(literal.size() / 2));
  }
  std::string word;
  for (char c : std::string(pattern) + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      word += c;
      continue;
    }
    if (word.size() >= 2) pieces.push_back(word);
    word.clear();
  }
  return pieces;
}

std::string RandomText(std::mt19937& random, const std::vector<std::string>& pieces, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    std::string piece = pieces[random() % pieces.size()];
    for (char& c : piece)
      if (random() % 3 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    text += piece;
  }
  return text;
}

// Returns how many rows begin their search near their literals.
template <typename Table>
size_t ExpectSameAsPlainSearch(const Table& rules) {
  std::mt19937 random(20261214);
  size_t hinted = 0;
  for (const auto& row : rules) {
    if (!row.start || !row.start->Any()) continue;
    ++hinted;
    for (const SearchStart::Literal& literal : row.start->literals)
      for (char c : literal.text)
        EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 127)
            << "literals are lower-case ASCII: " << literal.text;
    const std::vector<std::string> pieces = PiecesOf(row.pattern, *row.start);
    std::vector<std::string> texts = {"", " ", "I AM", "xx i am", std::string(5000, ' ') + "my name is"};
    for (int i = 0; i < 20000; ++i) texts.push_back(RandomText(random, pieces, 1 + random() % 40));
    // Long chains of the opening words with the literal far away: the plain search backtracks
    // through every way to split them.
    std::string chain;
    for (int i = 0; i < 400; ++i) chain += "dear sir let me introduce ";
    texts.push_back(chain + std::string(3000, 'x') + " I am");
    texts.push_back(std::string(3000, 'x') + chain + "i am");
    // Long runs of non-word bytes before a literal, and a repeat that carries "to" far ahead.
    std::string repeats = "x. to";
    for (int i = 0; i < 500; ++i) repeats += " be";
    texts.push_back(repeats + " xx remove");
    texts.push_back("x" + std::string(3000, ' ') + ".,;-unsubscribe" + std::string(3000, '!'));
    for (const std::string& text : texts) {
      const Search plain = SearchFrom(row.pattern, text, 0);
      const Search guided = SearchFrom(row.pattern, text, SearchStartIn(*row.start, text));
      EXPECT_EQ(plain, guided) << row.pattern << "\n  in: " << text.substr(0, 300);
    }
  }
  return hinted;
}

TEST(SearchStart, GuidedSearchesFindWhatPlainSearchesFind) {
  EXPECT_GT(ExpectSameAsPlainSearch(body_rules::kRules), 0u);
  ExpectSameAsPlainSearch(subject_rules::kRules);
}

TEST(SearchStart, BeginsReachBeforeTheFirstLiteralOfAnyCase) {
  const SearchStart start{{{{"my name is", 20}, {"i am", 20}, {"sir", 3}, {"director", 8, "dear"}}}};
  struct Case {
    std::string_view text;
    size_t from;
  };
  const Case cases[] = {
      {"", std::string_view::npos},
      {"i a m", std::string_view::npos},
      {"I AM", 0},
      {"0123456789012345678901234 My Name Is i am", 6},
      {"0123456789012345678901234567890 I aM", 12},
      {"i am", 0},
      {"0123456789 sir 012345678901234567890123 i am", 8},  // each literal with its own reach
      {"0123456789 director 0123456789012345678901234 i am", 26},  // no opener: not counted
      {"0123456789 Dear director 0123456789012345678901234 i am", 8},  // its opener 5 bytes before
      {"0123456789012345678\r\n012345678901234567 i am", 19},  // never between CR and LF
  };
  for (const Case& c : cases) EXPECT_EQ(SearchStartIn(start, c.text), c.from) << c.text;
  EXPECT_EQ(SearchStartIn(SearchStart{}, "anything"), 0u);
}

}  // namespace
}  // namespace korvant
