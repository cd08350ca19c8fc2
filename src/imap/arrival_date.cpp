/*
 * Chooses a message's arrival time by trying the date of its first Received header, then its Date
 * header, then `now`. Each date is parsed by GMime and kept only when it lies between kEarliest
 * and one day after `now`. Also formats seconds as UTC text in the IMAP date-time shape.
 */
#include "imap/arrival_date.h"

#include <array>
#include <optional>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "learn/gmime_support.h"

namespace korvant {

namespace {

constexpr int64_t kEarliest = 315532800;  // 1980-01-01: older dates are clock faults
constexpr int64_t kDay = 86400;

// GMime reads the obsolete and sloppy forms real mail has (named zones, no seconds, no day name).
std::optional<int64_t> ParseMailDate(const std::string& text) {
  // Runs before the GMime parser is used, so the library is set up on every path.
  InitMimeLibrary();
  GDateTime* parsed = g_mime_utils_header_decode_date(text.c_str());
  if (parsed == nullptr) return std::nullopt;
  const int64_t seconds = g_date_time_to_unix(parsed);
  // The GDateTime is owned here and released once its seconds are read.
  g_date_time_unref(parsed);
  return seconds;
}

std::optional<int64_t> Plausible(std::optional<int64_t> date, int64_t now) {
  // A date of now + 86400 is accepted, and one second later is refused.
  if (!date || *date < kEarliest || *date > now + kDay) return std::nullopt;
  return date;
}

// The date of a Received line follows its last ";" (RFC 5322, section 3.6.7).
std::optional<int64_t> ReceivedDate(const std::string& value) {
  const size_t semicolon = value.rfind(';');
  if (semicolon == std::string::npos) return std::nullopt;
  return ParseMailDate(Trim(std::string_view(value).substr(semicolon + 1)));
}

}  // namespace

int64_t ArrivalDateOf(std::string_view message, int64_t now) {
  const std::string received = FirstHeaderValue(message, "Received");
  if (!received.empty()) {
    // An unreadable or implausible Received date falls through to the Date header, not straight to
    // `now`.
    if (auto date = Plausible(ReceivedDate(received), now)) return *date;
  }
  const std::string date = FirstHeaderValue(message, "Date");
  if (!date.empty()) {
    if (auto parsed = Plausible(ParseMailDate(date), now)) return *parsed;
  }
  return now;
}

std::string FormatInternalDate(int64_t seconds) {
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // Works in UTC. tm_mon runs 0–11 and indexes kMonths directly.
  gmtime_r(&t, &utc);
  char text[40];
  // The day is zero-padded, as in "05-Jan-2024 …".
  std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d +0000", utc.tm_mday, kMonths[utc.tm_mon],
                utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

}  // namespace korvant
