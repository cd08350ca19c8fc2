// The message counters as the login page shows them, the statistics options' enable rule,
// and the schedule of the statistics mail.
#pragma once

#include <optional>
#include <string>

#include "store/settings.h"

namespace korvant {

inline constexpr const char* kNoStatsSince = "00/00/0000";
inline constexpr const char* kNeverStatsDate = "00000000";

// The three captions of the statistics panel; lines are separated by CR.
struct StatisticsTexts {
  std::string StatsDate;   // "Statistics since " + StatsSince
  std::string StatsLabel;  // the five row names
  std::string Stats;       // FetchedCount and LevelCount 0..3
};

// Gives StatsSince the day `today` ("dd/mm/yyyy") when it holds none yet; true when it did,
// which the owner reports as a settings change.
bool FillStatsSince(Settings& settings, const std::string& today);

StatisticsTexts StatisticsTextsOf(const Settings& settings);

// Enabled states of the "Deliver statistics" box and the interval box.
struct StatisticsControls {
  bool DeliverStatisticsEnabled = false;
  bool IntervalBoxEnabled = false;
};
StatisticsControls DeliverStatisticsClick(const Settings& settings);

enum class StatsInterval : int { Day = 0, Week = 1, Month = 2 };

// 1 for "day", 7 for "week", 30 for "month"; anything else counts as "day".
int StatisticsIntervalDays(int intervalBox);

// The period one statistics run covers: files dated from `FromDate` up to the day before
// `ToDate` (both "yyyymmdd").
struct StatsRun {
  std::string FromDate;
  std::string ToDate;
};

// The due-check of every fetch tick: nullopt while a run is going on, while statistics
// are not wanted, or before the interval since LastStatsDate has passed. Sets an interval
// selection that is no choice back to "day". A LastStatsDate that is not eight digits
// (only a damaged settings file holds one) counts as never, so a run still comes.
std::optional<StatsRun> CheckStatisticsDue(Settings& settings, bool statsRunning, const std::string& today);

}  // namespace korvant
