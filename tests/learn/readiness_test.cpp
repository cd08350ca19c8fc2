// What `korvant learn` and `korvant learn --status` say first: whether the learning filter is
// used at all, and what it still lacks before it acts (the classifier's 20 of each, the learned
// weighting's 30 of each).
#include <gtest/gtest.h>

#include "learn/readiness.h"

namespace korvant {
namespace {

constexpr const char* kOff =
    "The learning filter is off (EnableBayesianFilter 0): what is learned is kept but not used; korvant config set "
    "EnableBayesianFilter 1 turns it on";

TEST(Readiness, SaysWhenTheBoxIsOffAndWhatTheLearnerStillLacks) {
  struct Case {
    const char* name;
    bool on;
    LearnedCounts counts;
    StringList lines;
  };
  const Case cases[] = {
      {"nothing learned, box off", false, {0, 0, 0, 0},
       {kOff, "the learner needs 20 more spam and 20 more ham before it acts (at least 20 of each)",
        "the learned weighting needs 30 more spam and 30 more ham (at least 30 of each)"}},
      {"ham lacking", true, {25, 8, 25, 8},
       {"the learner needs 12 more ham before it acts (at least 20 of each)",
        "the learned weighting needs 5 more spam and 22 more ham (at least 30 of each)"}},
      {"spam lacking", true, {19, 40, 19, 40},
       {"the learner needs 1 more spam before it acts (at least 20 of each)",
        "the learned weighting needs 11 more spam (at least 30 of each)"}},
      {"learner acts, weighting not yet", true, {20, 20, 20, 29},
       {"the learner acts: it has at least 20 spam and 20 ham",
        "the learned weighting needs 10 more spam and 1 more ham (at least 30 of each)"}},
      {"enough of all, box off", false, {500, 900, 30, 31},
       {kOff, "the learner acts: it has at least 20 spam and 20 ham",
        "the learned weighting has enough labelled mail (at least 30 of each)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadinessLines(c.on, c.counts), c.lines) << c.name;
}

}  // namespace
}  // namespace korvant
