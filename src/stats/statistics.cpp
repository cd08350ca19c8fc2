/*
 * Derives the statistics panel's captions and control states from the settings and decides when a
 * statistics mail run is due. CheckStatisticsDue first normalises the interval selection, then
 * compares today with LastStatsDate through DayDistance and StatisticsIntervalDays; when there was
 * no run yet, the period starts at the installation day taken from StatsSince.
 */
#include "stats/statistics.h"

#include "rules/day_distance.h"

namespace korvant {

namespace {
constexpr const char* kStatsLabelText = "Fetched:\rClean mail:\rPossibly spam:\rLikely spam:\rDefinetly spam:";

bool IsEightDigits(const std::string& text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "dd/mm/yyyy" (the installation day) as "yyyymmdd"; the never-date when it is no such day.
std::string InstallationDay(const std::string& statsSince) {
  // Reads the year from positions 6-9, the month from 3-4 and the day from 0-1.
  if (statsSince.size() != 10 || statsSince[2] != '/' || statsSince[5] != '/') return kNeverStatsDate;
  const std::string day = statsSince.substr(6, 4) + statsSince.substr(3, 2) + statsSince.substr(0, 2);
  // The digit check turns a malformed but well-slashed text into the never-date; kNoStatsSince
  // converts to it anyway.
  return IsEightDigits(day) && day != kNeverStatsDate ? day : kNeverStatsDate;
}
}  // namespace

bool FillStatsSince(Settings& settings, const std::string& today) {
  // An existing day is left as it is and reported as no change.
  if (!settings.StatsSince.empty() && settings.StatsSince != kNoStatsSince) return false;
  settings.StatsSince = today;
  return true;
}

StatisticsTexts StatisticsTextsOf(const Settings& settings) {
  std::string counts = std::to_string(settings.FetchedCount);
  // One CR-separated number per level after FetchedCount, in the order of the label rows.
  for (int32_t count : settings.LevelCount) counts += "\r" + std::to_string(count);
  return {"Statistics since " + settings.StatsSince, kStatsLabelText, counts};
}

StatisticsControls DeliverStatisticsClick(const Settings& settings) {
  return {DeliverStatisticsEnabled(settings), IntervalBoxEnabled(settings)};
}

int StatisticsIntervalDays(int intervalBox) {
  switch (static_cast<StatsInterval>(intervalBox)) {
    case StatsInterval::Week: return 7;
    case StatsInterval::Month: return 30;
    default: return 1;
  }
}

std::optional<StatsRun> CheckStatisticsDue(Settings& settings, bool statsRunning, const std::string& today) {
  // Whether the box is enabled does not matter: a ticked box keeps its runs.
  if (statsRunning || !settings.DeliverStatistics) return std::nullopt;
  // The reset is written back into the settings, so it persists with them.
  if (settings.IntervalBox != static_cast<int>(StatsInterval::Week) &&
      settings.IntervalBox != static_cast<int>(StatsInterval::Month))
    settings.IntervalBox = static_cast<int>(StatsInterval::Day);
  const std::string last = IsEightDigits(settings.LastStatsDate) ? settings.LastStatsDate : kNeverStatsDate;
  // A never-date is due at once; otherwise a week interval is due when at least 7 days have
  // passed.
  const bool due = last == kNeverStatsDate || DayDistance(today, last) >= StatisticsIntervalDays(settings.IntervalBox);
  if (!due) return std::nullopt;
  // The first mail covers the time since the installation, and its subject says so.
  return StatsRun{last == kNeverStatsDate ? InstallationDay(settings.StatsSince) : last, today};
}

}  // namespace korvant
