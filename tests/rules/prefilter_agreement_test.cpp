// The Hyperscan prefilter may only ever say "may match" too often: wherever PCRE2 finds a
// match of a rule row, the prefilter of that row's table must have let the row through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/pattern.h"
#include "base/pattern_prefilter.h"
#include "rules/body_rules.h"
#include "rules/subject_rules.h"

namespace korvant {
namespace {

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Texts on which rows match and miss: the test fixtures, the dev corpus when it is beside
// the checkout, and texts at the corners where Hyperscan and the dialect part ways.
std::vector<std::string> Texts() {
  std::vector<std::string> texts = {
      "", " ", "\x0b", "a\x0b" "b", "FREE\rVIAGRA\r", "\xC4\xD6\xDC \xE4\xF6\xFC \x9F\xFF",
      "Dear Sir, let me introduce myself: my name is Mr. Velhorn",
      "click here to remove, reply with remove in the subject",
      "xxx sex porn pussy adult hardcore teen web-cam slut whore tits",
      "Bill 1618 TITLE III; SECTION 301; we offer bulk e-mail addresses on cd",
      "$$$ MAKE MONEY FAST $$$ 100% free!!! http://www.example.com/?x=1",
  };
  const std::filesystem::path source = KORVANT_SOURCE_DIR;
  for (const std::filesystem::path& folder : {source / "tests/fixtures", source / "../shared/corpus"}) {
    if (!std::filesystem::exists(folder)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      if (entry.is_regular_file() && entry.path().extension() == ".eml") texts.push_back(ReadAll(entry.path()));
  }
  return texts;
}

template <typename Table>
void ExpectNoMatchFiltered(const Table& rules, const std::vector<std::string>& texts) {
  std::vector<std::string_view> patterns;
  for (const auto& row : rules) patterns.push_back(row.PrefilteredPattern());
  const PatternPrefilter prefilter(patterns, true);
  PatternModifiers caseless;
  caseless.i = true;
  for (const std::string& text : texts) {
    const std::vector<bool> candidates = prefilter.Candidates(text);
    ASSERT_EQ(candidates.size(), rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
      if (candidates[i]) continue;
      Pattern re(rules[i].pattern, caseless);
      EXPECT_FALSE(re.Exec(text)) << "filtered out, yet matches: " << rules[i].pattern << "\n  in: "
                                  << text.substr(0, 200);
    }
  }
}

TEST(PrefilterAgreement, BodyRowsThatMatchAreNeverFilteredOut) {
  ExpectNoMatchFiltered(body_rules::kRules, Texts());
}

TEST(PrefilterAgreement, SubjectRowsThatMatchAreNeverFilteredOut) {
  ExpectNoMatchFiltered(subject_rules::kRules, Texts());
}

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A word whose letters may stand apart ("m\s*a\s*s\s*t\s*e\s*r") joined, so that it is
// drawn as a word, whole and spelt out.
std::string WithSpacedLettersJoined(std::string_view pattern) {
  std::string joined(pattern);
  for (size_t at = joined.find("\\s*"); at != std::string::npos; at = joined.find("\\s*", at)) joined.erase(at, 3);
  return joined;
}

// Pieces of random texts for a row: the words of its expression, each also in capitals,
// between digits, signs and blanks; a word spelt letter by letter comes also with its
// letters apart.
std::vector<std::string> PiecesOf(std::string_view pattern) {
  std::vector<std::string> pieces = {" ", "  ", "5", "12", "%", "$", ":", "-", ".", "\r\n", "x", "\xE4"};
  const bool spelt = pattern.find("\\s*") != std::string_view::npos;
  std::string expression = WithSpacedLettersJoined(pattern);
  for (size_t at = 0; at + 1 < expression.size(); ++at)
    if (expression[at] == '\\') expression[++at] = ' ';  // "\b" is no letter b
  for (size_t at = 0; at < expression.size();) {
    const size_t end = std::min(expression.find_first_not_of(kLetters, at), expression.size());
    if (end - at >= 2) {
      std::string word(expression.substr(at, end - at));
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      pieces.push_back(word);
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      pieces.push_back(word);
      pieces.push_back(word + " ");  // phrases need their words one blank apart
      if (spelt) {
        std::string apart;
        for (char c : word) apart.append(1, c).append(apart.size() % 4 == 0 ? "\r\n" : " ");
        pieces.push_back(apart);
      }
    }
    at = end + 1;
  }
  return pieces;
}

// A row's prefilter form must match wherever the row's own expression does.
template <typename Table>
size_t ExpectFormsMatchWhereTheirRowsMatch(const Table& rules) {
  std::mt19937 random(1618);
  PatternModifiers caseless;
  caseless.i = true;
  size_t formRows = 0;
  for (const auto& row : rules) {
    if (row.prefilterForm.empty()) continue;
    ++formRows;
    const PatternPrefilter prefilter({row.prefilterForm}, true);
    const std::vector<std::string> pieces = PiecesOf(row.pattern);
    size_t matched = 0;
    for (int round = 0; round < 50000; ++round) {
      std::string text;
      for (int n = static_cast<int>(random() % 20); n > 0; --n) text += pieces[random() % pieces.size()];
      if (!Pattern(row.pattern, caseless).Exec(text)) continue;
      ++matched;
      EXPECT_TRUE(Pattern(row.prefilterForm, caseless).Exec(text)) << row.pattern << "\n  in: " << text;
      EXPECT_TRUE(prefilter.Candidates(text)[0]) << row.pattern << "\n  in: " << text;
    }
    EXPECT_GT(matched, 50u) << "too few matching texts to tell: " << row.pattern;
  }
  return formRows;
}

TEST(PrefilterAgreement, PrefilterFormsMatchWhereTheirRowsMatch) {
  EXPECT_GT(ExpectFormsMatchWhereTheirRowsMatch(body_rules::kRules), 0u);
  EXPECT_GT(ExpectFormsMatchWhereTheirRowsMatch(subject_rules::kRules), 0u);
}

// A row left out of the prefilter must still be searched: its empty expression is a candidate
// for every text, the texts of no words included, and the rest of its set is still judged.
TEST(PrefilterAgreement, RowsLeftOutAreCandidatesForEveryText) {
  std::vector<std::string_view> patterns;
  size_t leftOut = 0;
  for (const auto& row : body_rules::kRules) {
    patterns.push_back(row.PrefilteredPattern());
    if (!row.prefiltered) ++leftOut;
  }
  ASSERT_GT(leftOut, 0u);
  const PatternPrefilter prefilter(patterns, true);
  for (std::string_view text : {"", " ", "12", "Dear Sir, let me introduce myself: my name is Mr. Velhorn"}) {
    const std::vector<bool> candidates = prefilter.Candidates(text);
    size_t passed = 0;
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (!body_rules::kRules[i].prefiltered) {
        EXPECT_TRUE(candidates[i]) << body_rules::kRules[i].pattern;
      }
      passed += candidates[i] ? 1 : 0;
    }
    if (PatternPrefilter::Available() && text.size() < 3) {
      EXPECT_LT(passed * 4, patterns.size()) << text;
    }
  }
}

// A prefilter that lets everything through agrees trivially; on a text of no words it must
// rule out most body rows, or the work of PCRE2 stays as it was.
TEST(PrefilterAgreement, RulesOutMostBodyRowsOnAnEmptyText) {
  if (!PatternPrefilter::Available()) GTEST_SKIP() << "built without Hyperscan";
  std::vector<std::string_view> patterns;
  for (const auto& row : body_rules::kRules) patterns.push_back(row.pattern);
  const std::vector<bool> candidates = PatternPrefilter(patterns, true).Candidates(" ");
  const auto passed = static_cast<size_t>(std::count(candidates.begin(), candidates.end(), true));
  EXPECT_LT(passed * 4, patterns.size()) << passed << " of " << patterns.size() << " rows still run";
}

}  // namespace
}  // namespace korvant
