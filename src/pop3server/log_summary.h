// Log lines that anyone who can reach the server causes at will: failed log-ins,
// connections refused, closed or turned away. Written one by one, a guesser's lines would
// rotate the debug log in minutes and take the evidence of the guessing with them. So per
// cause the first line of a window (a minute) is written as it comes, the rest are counted,
// and when the window ends one line gives their number and the last of them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace korvant {

// "60 s", "5 minutes", "250 ms".
std::string DurationText(std::chrono::milliseconds duration);

class LogSummary {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Cause {
    Refused,          // the door refused the client
    MaildropBusy,     // another session reads the mail
    TurnedAway,       // no waiting place could be made
    MadeRoom,         // closed to make room for a newer connection
    FailedLogIn,
    RefusedCommands,  // too many refused commands before logging in
    LogInTimeOut,
  };
  static constexpr size_t kCauses = 7;
  static constexpr std::chrono::milliseconds kWindow = std::chrono::minutes(1);

  // A window of zero writes every line.
  explicit LogSummary(std::chrono::milliseconds window = kWindow) : window_(window) {}

  // The lines to write now for an event of `cause` (none while its window counts).
  std::vector<std::string> Add(Cause cause, std::string line, Clock::time_point now = Clock::now());
  // The summaries of windows that have ended.
  std::vector<std::string> Due(Clock::time_point now = Clock::now());
  // Every summary still owed, ended or not (at shutdown).
  std::vector<std::string> Rest();

 private:
  struct Window {
    bool open = false;
    Clock::time_point start;
    size_t more = 0;   // lines counted instead of written
    std::string last;  // the last of them
  };
  void Close(Cause cause, Window& window, Clock::time_point now, bool reopen, std::vector<std::string>& lines);

  std::chrono::milliseconds window_;
  std::mutex mutex_;
  std::array<Window, kCauses> windows_{};
};

}  // namespace korvant
