/*
 * Builds the date strings of mail headers, message file names and log lines from a broken-down
 * local time, through one snprintf helper, with day and month names from fixed English tables so
 * the process locale never enters. LocalNow reads the clock once; each Format function takes a
 * std::tm, so a caller can format any time, not only the current one.
 */
#include "base/dates.h"

#include <cstdio>

namespace korvant {

namespace {
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  // The longest output, a mail date such as "Tue, 05 Oct 2004 14:23:01", is 25 characters;
  // snprintf cuts anything longer at the buffer's size.
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}
}  // namespace

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // localtime_r fills the caller's own tm instead of a shared static one, so threads that log at
  // the same moment do not overwrite each other's time.
  localtime_r(&now, &t);
  return t;
}

std::string FormatMailDate(const std::tm& t) {
  // tm_year counts from 1900 and tm_mon from 0, so a tm of year 104, month 9 prints as "2004" and
  // "Oct".
  return Format("%s, %02d %s %04d %02d:%02d:%02d", kDayNames[t.tm_wday % 7], t.tm_mday,
                kMonthNames[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string GetMailDate() { return FormatMailDate(LocalNow()); }

std::string FormatYyyymmdd(const std::tm& t) {
  return Format("%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string TodayYyyymmdd() { return FormatYyyymmdd(LocalNow()); }

std::string FormatFileStamp(const std::tm& t) {
  // The trailing '-' stays part of the stamp, so the rest of a file name follows it directly.
  return Format("%04d%02d%02d-%02d%02d%02d-", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
}

std::string FormatLogStamp(const std::tm& t) {
  return Format("[%04d-%02d-%02d %02d-%02d-%02d] ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
}

std::string FormatSortableDateTime(const std::tm& t) {
  return Format("%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
}

std::string FormatDayMonthYear(const std::tm& t) {
  return Format("%02d/%02d/%04d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
}

}  // namespace korvant
