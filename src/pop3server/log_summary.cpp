/*
 * Rate-limits log lines per cause with one Window for each Cause. Add writes the first line of a
 * window at once and counts the lines after it. Close turns a window with counted lines into one
 * summary line and may open the next window. Due closes the windows that have run their length,
 * and Rest flushes every window without reopening. mutex_ guards windows_ across threads.
 */
#include "pop3server/log_summary.h"

namespace korvant {

namespace {
constexpr std::array<const char*, LogSummary::kCauses> kCauseNames{{
    "Refused connections",
    "Connections refused while another session read the mail",
    "Connections turned away",
    "Connections closed to make room",
    "Failed log-ins",
    "Connections closed after refused commands",
    "Connections closed without a log-in in time",
}};
}  // namespace

std::string DurationText(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  // 120000 ms gives "2 minutes", 60000 ms gives "60 s" and 1500 ms gives "1500 ms".
  if (ms % 60000 == 0 && ms >= 120000) return std::to_string(ms / 60000) + " minutes";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// A window that counted lines ends in their summary, which opens the next window: so no
// more than one line per cause is ever written in one window's time.
void LogSummary::Close(Cause cause, Window& window, Clock::time_point now, bool reopen, std::vector<std::string>& lines) {
  // A window that counted nothing ends silently, so the next event is written directly and opens a
  // new window.
  if (window.more == 0) {
    window = {};
    return;
  }
  auto counted = std::chrono::duration_cast<std::chrono::milliseconds>(now - window.start);
  // Truncating to whole seconds keeps the text short: 61234 ms becomes "61 s" instead of "61234
  // ms".
  if (counted >= std::chrono::seconds(1)) counted = std::chrono::duration_cast<std::chrono::seconds>(counted);
  lines.push_back(std::string(kCauseNames[static_cast<size_t>(cause)]) + ": " + std::to_string(window.more) +
                  " more in the last " + DurationText(counted) + "; the last: " + window.last);
  window = {};
  if (reopen) {
    window.open = true;
    window.start = now;
  }
}

std::vector<std::string> LogSummary::Add(Cause cause, std::string line, Clock::time_point now) {
  std::vector<std::string> lines;
  // Without a window every line passes straight through, without taking the lock.
  if (window_.count() <= 0) {
    lines.push_back(std::move(line));
    return lines;
  }
  std::lock_guard lock(mutex_);
  Window& window = windows_[static_cast<size_t>(cause)];
  // An ended window that had counted lines yields its summary and reopens at `now`, and this event
  // is counted in the new window. An ended window that counted nothing is reset to closed, so the
  // event is written and opens a fresh window below.
  if (window.open && now - window.start >= window_) Close(cause, window, now, true, lines);
  if (!lines.empty() || window.open) {
    ++window.more;
    window.last = std::move(line);
    return lines;
  }
  window.open = true;
  window.start = now;
  lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> LogSummary::Due(Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard lock(mutex_);
  for (size_t cause = 0; cause < kCauses; ++cause) {
    Window& window = windows_[cause];
    if (window.open && now - window.start >= window_) Close(static_cast<Cause>(cause), window, now, true, lines);
  }
  return lines;
}

std::vector<std::string> LogSummary::Rest() {
  std::vector<std::string> lines;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  // No window reopens at shutdown, and windows with nothing counted add no line.
  for (size_t cause = 0; cause < kCauses; ++cause) Close(static_cast<Cause>(cause), windows_[cause], now, false, lines);
  return lines;
}

}  // namespace korvant
