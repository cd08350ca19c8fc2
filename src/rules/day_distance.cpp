/*
 * Reads the leading "yyyymmdd" digits of two texts as day numbers and returns how far apart they
 * are.
 */
#include "rules/day_distance.h"

#include <cstdlib>
#include <optional>

namespace korvant {

namespace {
// Nullopt when the text is too short or any of the count bytes is not a digit.
std::optional<int> DigitsAt(std::string_view text, size_t start, size_t count) {
  if (text.size() < start + count) return std::nullopt;
  int value = 0;
  for (char c : text.substr(start, count)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<int> DayNumber(std::string_view date) {
  const auto year = DigitsAt(date, 0, 4);
  const auto month = DigitsAt(date, 4, 2);
  const auto day = DigitsAt(date, 6, 2);
  if (!year || !month || !day) return std::nullopt;
  // "20240315" gives 2024*360 + 3*30 + 15 = 728745.
  return *year * 360 + *month * 30 + *day;
}
}  // namespace

int DayDistance(std::string_view a, std::string_view b) {
  const auto dayA = DayNumber(a);
  const auto dayB = DayNumber(b);
  // An unreadable date yields 0, the same as two equal dates.
  if (!dayA || !dayB) return 0;
  return std::abs(*dayA - *dayB);
}

}  // namespace korvant
