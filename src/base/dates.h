// Dates as the mail and log formats need them: English names, no locale state.
#pragma once

#include <ctime>
#include <string>

namespace korvant {

std::tm LocalNow();

// "Tue, 05 Oct 2004 14:23:01" — no time zone, English names whatever the locale.
std::string GetMailDate();
std::string FormatMailDate(const std::tm& t);

// "yyyymmdd"; "00000000" means never.
std::string FormatYyyymmdd(const std::tm& t);
std::string TodayYyyymmdd();

// "yyyymmdd-hhnnss-" prefix of message file names.
std::string FormatFileStamp(const std::tm& t);

// "[yyyy-mm-dd hh-nn-ss] " prefix of debug log lines.
std::string FormatLogStamp(const std::tm& t);

// "yyyy-mm-dd hh:nn:ss"
std::string FormatSortableDateTime(const std::tm& t);

// "dd/mm/yyyy"
std::string FormatDayMonthYear(const std::tm& t);

}  // namespace korvant
