#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pop3server/log_summary.h"

namespace korvant {
namespace {

using Clock = LogSummary::Clock;
using Cause = LogSummary::Cause;
using Lines = std::vector<std::string>;
using std::chrono::seconds;

TEST(LogSummary, TheFirstLineOfAWindowIsWrittenAndTheRestCountedInOneLineWhenItEnds) {
  LogSummary summary(seconds(60));
  const auto start = Clock::now();
  EXPECT_EQ(summary.Add(Cause::FailedLogIn, "fail 1", start), Lines{"fail 1"});
  EXPECT_EQ(summary.Add(Cause::FailedLogIn, "fail 2", start + seconds(1)), Lines{});
  EXPECT_EQ(summary.Add(Cause::MadeRoom, "room 1", start + seconds(1)), Lines{"room 1"});  // each cause on its own
  EXPECT_EQ(summary.Add(Cause::FailedLogIn, "fail 3", start + seconds(2)), Lines{});
  EXPECT_EQ(summary.Due(start + seconds(59)), Lines{});
  EXPECT_EQ(summary.Due(start + seconds(60)), Lines{"Failed log-ins: 2 more in the last 60 s; the last: fail 3"});
  // The summary opened the next window: a line within it is counted, and told when it ends.
  EXPECT_EQ(summary.Add(Cause::FailedLogIn, "fail 4", start + seconds(61)), Lines{});
  EXPECT_EQ(summary.Add(Cause::FailedLogIn, "fail 5", start + seconds(125)),
            Lines{"Failed log-ins: 1 more in the last 65 s; the last: fail 4"});
  // A window that counted nothing just ends: the next line is written as it comes.
  EXPECT_EQ(summary.Add(Cause::MadeRoom, "room 2", start + seconds(61)), Lines{"room 2"});
  EXPECT_EQ(summary.Rest().size(), 1u);  // fail 5, counted; nothing for the room
  EXPECT_EQ(summary.Rest(), Lines{});
}

TEST(LogSummary, AZeroWindowWritesEveryLine) {
  LogSummary summary(std::chrono::milliseconds(0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(summary.Add(Cause::FailedLogIn, "fail", Clock::now()), Lines{"fail"});
  EXPECT_EQ(summary.Rest(), Lines{});
}

// A flood of events of every cause at random moments, looked at every second: never two
// lines of one cause within a window, and every event is either written or counted.
TEST(LogSummary, AtMostOneLineAWindowPerCauseAndEveryEventAccountedFor) {
  LogSummary summary(seconds(60));
  std::mt19937 random(49);
  auto now = Clock::now();
  const auto end = now + std::chrono::minutes(10);
  auto nextLook = now;
  size_t events = 0, accounted = 0;
  std::map<char, std::vector<Clock::time_point>> written;  // by cause
  const auto take = [&](const Lines& lines) {
    for (const std::string& line : lines) {
      const size_t more = line.find(": ");
      const bool summarised = line.find(" more in the last ") != std::string::npos;
      accounted += summarised ? std::stoul(line.substr(more + 2)) : 1;
      written[line[line.size() - 1]].push_back(now);  // each event line ends in its cause's digit
    }
  };
  while (now < end) {
    now += std::chrono::milliseconds(random() % 40);
    const size_t cause = random() % LogSummary::kCauses;
    take(summary.Add(static_cast<Cause>(cause), "event of cause " + std::to_string(cause), now));
    ++events;
    if (now >= nextLook) {
      take(summary.Due(now));
      nextLook = now + seconds(1);
    }
  }
  for (const auto& [cause, times] : written) {
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], seconds(60)) << "cause " << cause;
  }
  take(summary.Rest());
  EXPECT_EQ(accounted, events);
}

}  // namespace
}  // namespace korvant
