// Distances between "yyyymmdd" dates in the reckoning of 30-day months and 360-day years,
// which both the reputation database's ageing and the statistics schedule use.
#pragma once

#include <string_view>

namespace korvant {

// |day number of a - day number of b|, day number = yyyy * 360 + mm * 30 + dd;
// 0 when either text does not read as such a date.
int DayDistance(std::string_view a, std::string_view b);

}  // namespace korvant
