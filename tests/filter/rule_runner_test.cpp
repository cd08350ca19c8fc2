#include "filter/rule_runner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/pattern.h"
#include "filter/spam_filter.h"

namespace korvant {
namespace {

bool MatchesCaseless(std::string_view pattern, std::string_view text) {
  PatternModifiers caseless;
  caseless.i = true;
  return Pattern(pattern, caseless).Exec(text);
}

// Rows that are runs of one class are ruled out together where their least count finds no
// run; a row that matches must never be, whatever the counts, the class's other rows, the
// case of the letters or a class of its own beside them.
TEST(RowPrefilter, ClassRunFamiliesRuleOutOnlyWhatCannotMatch) {
  const std::vector<RowPrefilter::Row> rows = {
      {"[bcdfghjklmnpqrstvwxz]{8,}", RuleText::Body}, {"[bcdfghjklmnpqrstvwxz]{7,}", RuleText::Body},
      {"strength", RuleText::Body},                   {"[bcdfghjklmnpqrstvwxz]{6,}", RuleText::Body},
      {"[0-9]{3,}", RuleText::Body},                  {"[bcdfghjklmnpqrstvwxz]{5,}", RuleText::Body},
      {"[0-9]{6,}", RuleText::Body},                  {"[a-z]{30}", RuleText::Body},
      {"[bcdfghjklmnpqrstvwxz]{4,6}", RuleText::Subject},
  };
  const RowPrefilter prefilter(rows);
  std::mt19937 random(5);
  const std::string_view pieces[] = {"bcdfg", "hjk", "lmnp", "qrstv", "wxz", "BCDF", "a", "e", " ", "12",
                                     "345",   "\r\n", "str", "ength", "y", "\xE4", "NGTH"};
  size_t familyRuledOut = 0;
  for (int round = 0; round < 4000; ++round) {
    TSpamFilter filter;
    for (std::string* text : {&filter.BodyText, &filter.Subject})
      for (int n = static_cast<int>(random() % 16); n > 0; --n) *text += pieces[random() % std::size(pieces)];
    const std::vector<bool> candidates = prefilter.Candidates(filter);
    ASSERT_EQ(candidates.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string scratch;
      if (MatchesCaseless(rows[i].pattern, RuleTextOf(filter, rows[i].text, scratch))) {
        EXPECT_TRUE(candidates[i]) << rows[i].pattern << " in " << filter.BodyText << " / " << filter.Subject;
      }
    }
    if (!candidates[5]) ++familyRuledOut;
  }
  EXPECT_GT(familyRuledOut, 100u);
}

}  // namespace
}  // namespace korvant
