/*
 * Checks the statistics helpers on a Settings value: filling StatsSince, building the panel texts,
 * enabling the deliver box and its interval box, and deciding whether a run is due and from which
 * day. A due run reaches from the last run's day to today, or from StatsSince when the last day
 * holds no valid date. An interval outside the known range is reset to 0.
 */
#include <gtest/gtest.h>

#include "stats/statistics.h"

namespace korvant {
namespace {

TEST(UpdateStatistics, StatsSinceIsFilledOnlyWhenItHoldsNoDate) {
  struct Row {
    const char* before;
    bool filled;
    const char* after;
  } rows[] = {
      {"", true, "10/05/2004"},
      {"00/00/0000", true, "10/05/2004"},
      {"05/10/2004", false, "05/10/2004"},
  };
  for (const auto& row : rows) {
    Settings s;
    s.StatsSince = row.before;
    // Only an empty value or the all-zero date counts as holding no date.
    EXPECT_EQ(FillStatsSince(s, "10/05/2004"), row.filled) << row.before;
    EXPECT_EQ(s.StatsSince, row.after) << row.before;
  }
}

TEST(UpdateStatistics, PanelTextsShowTheRunningTotals) {
  Settings s;
  s.StatsSince = "05/10/2004";
  s.FetchedCount = 42;
  // LevelCount is ordered clean, possibly, likely and definitely spam, the same order as the
  // labels.
  s.LevelCount = {30, 5, 4, 3};
  const StatisticsTexts texts = StatisticsTextsOf(s);
  EXPECT_EQ(texts.StatsDate, "Statistics since 05/10/2004");
  // Lines are joined with a bare CR.
  EXPECT_EQ(texts.StatsLabel, "Fetched:\rClean mail:\rPossibly spam:\rLikely spam:\rDefinetly spam:");
  EXPECT_EQ(texts.Stats, "42\r30\r5\r4\r3");
}

// The deliver box is enabled when any level's action is Store, and the interval box also needs the
// box ticked; the first row, with no Store, disables both although it is ticked.
TEST(DeliverStatisticsClick, EnabledWhileSomeLevelStores) {
  struct Row {
    FilterAction actions[4];
    bool ticked;
    bool deliverEnabled;
    bool intervalEnabled;
  } rows[] = {
      {{FilterAction::Deliver, FilterAction::Deliver, FilterAction::Delete, FilterAction::Delete}, true, false, false},
      {{FilterAction::Deliver, FilterAction::Deliver, FilterAction::Deliver, FilterAction::Store}, true, true, true},
      {{FilterAction::Store, FilterAction::Deliver, FilterAction::Deliver, FilterAction::Deliver}, false, true, false},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    Settings s;
    for (int level = 0; level < kLevelCount; ++level) s.Levels[level].action = rows[i].actions[level];
    s.DeliverStatistics = rows[i].ticked;
    const StatisticsControls controls = DeliverStatisticsClick(s);
    EXPECT_EQ(controls.DeliverStatisticsEnabled, rows[i].deliverEnabled) << "row " << i;
    EXPECT_EQ(controls.IntervalBoxEnabled, rows[i].intervalEnabled) << "row " << i;
  }
}

TEST(CheckStatisticsDue, DayWeekAndMonthIntervals) {
  struct Row {
    bool ticked;
    bool running;
    int interval;
    const char* last;
    const char* today;
    bool due;
    const char* from;  // the run's from date when due
    int intervalAfter;
    // StatsSince is day/month/year, so "02/05/2004" gives the from date 20040502; the zero, dotted
    // and empty forms give 00000000.
    const char* statsSince = "";  // the installation day
  } rows[] = {
      {true, false, 0, "00000000", "20040510", true, "20040502", 0, "02/05/2004"},
      {true, false, 0, "garbage!", "20040510", true, "20040502", 0, "02/05/2004"},
      {true, false, 0, "20040509", "20040510", true, "20040509", 0, "02/05/2004"},
      {true, false, 0, "00000000", "20040510", true, "00000000", 0, "00/00/0000"},
      {true, false, 0, "00000000", "20040510", true, "00000000", 0, "2.5.2004"},
      {true, false, 0, "00000000", "20040510", true, "00000000", 0},
      {true, false, 0, "20040509", "20040510", true, "20040509", 0},
      {true, false, 0, "20040510", "20040510", false, "", 0},
      {true, false, 1, "20040101", "20040107", false, "", 1},
      {true, false, 1, "20040101", "20040108", true, "20040101", 1},
      {true, false, 1, "20040130", "20040201", false, "", 1},
      {true, false, 2, "20040101", "20040130", false, "", 2},
      {true, false, 2, "20040101", "20040201", true, "20040101", 2},
      {true, false, 5, "20040509", "20040510", true, "20040509", 0},
      {true, false, -1, "20040510", "20040510", false, "", 0},
      {true, false, 0, "garbage!", "20040510", true, "00000000", 0},
      {true, false, 1, "2004", "20040510", true, "00000000", 1},
      {true, true, 0, "00000000", "20040510", false, "", 0},
      {false, false, 0, "00000000", "20040510", false, "", 0},
  };
  // The week interval 1 is due seven days on (20040101 to 20040108) but not six. The month
  // interval 2 is not due on 20040130 but is on 20040201. A run already made today, a running run
  // or an unticked box is not due.
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    Settings s;
    s.DeliverStatistics = row.ticked;
    s.IntervalBox = row.interval;
    s.LastStatsDate = row.last;
    s.StatsSince = row.statsSince;
    const auto run = CheckStatisticsDue(s, row.running, row.today);
    ASSERT_EQ(run.has_value(), row.due) << "row " << i;
    if (run) {
      EXPECT_EQ(run->FromDate, row.from) << "row " << i;
      EXPECT_EQ(run->ToDate, row.today) << "row " << i;
    }
    // The interval is read back because the check resets an out-of-range value.
    EXPECT_EQ(s.IntervalBox, row.intervalAfter) << "row " << i;
  }
}

// Only the ticked state matters: with no level storing, the box is disabled, yet a run is still
// due.
TEST(CheckStatisticsDue, RunsWhileTheBoxIsDisabledButTicked) {
  Settings s;
  for (auto& level : s.Levels) level.action = FilterAction::Deliver;
  ASSERT_FALSE(DeliverStatisticsClick(s).DeliverStatisticsEnabled);
  EXPECT_TRUE(CheckStatisticsDue(s, false, "20040510").has_value());
}

}  // namespace
}  // namespace korvant
