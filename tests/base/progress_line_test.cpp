// The progress line: its text, how often it is drawn, and silence when it is not shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/progress_line.h"

namespace korvant {
namespace {

TEST(ProgressLine, TextShowsCountShareRateAndTimeLeft) {
  struct Case {
    size_t done, total;
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 1071, 0, "Filtering 0/1071 (0%)"},
      {120, 1071, 0.5, "Filtering 120/1071 (11%), 240.0/s, 4 s left"},
      {1071, 1071, 3.4, "Filtering 1071/1071 (100%), 315.0/s"},
      {10, 1000, 20, "Filtering 10/1000 (1%), 0.50/s, 33 min 0 s left"},
      {1, 10000, 5, "Filtering 1/10000 (0%), 0.20/s, 13 h 53 min left"},
      {42, 0, 2, "Filtering 42, 21.0/s"},  // total unknown
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressLine::Text("Filtering", c.done, c.total, c.seconds), c.text);
}

class ProgressOutput : public ::testing::Test {
 protected:
  void SetUp() override { file_ = std::tmpfile(); }
  void TearDown() override { std::fclose(file_); }
  std::string Written() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    return text;
  }
  std::FILE* file_ = nullptr;
  double now_ = 100;
};

TEST_F(ProgressOutput, RedrawsAtMostTenTimesASecondAndAlwaysAtTheLastItem) {
  {
    ProgressLine line("Learning", 4, file_, true, [this] { return now_; });
    line.Advance();  // first: drawn
    now_ += 0.05;
    line.Advance();  // too soon
    now_ += 0.06;
    line.Advance();  // drawn
    now_ += 0.01;
    line.Advance();  // last: drawn
  }  // the end clears the line
  EXPECT_EQ(Written(),
            "\r\033[KLearning 1/4 (25%)"
            "\r\033[KLearning 3/4 (75%), 27.3/s, 0 s left"
            "\r\033[KLearning 4/4 (100%), 33.3/s"
            "\r\033[K");
}

TEST_F(ProgressOutput, WritesNothingWhenNotShown) {
  {
    ProgressLine line("Filtering", 3, file_, false, [this] { return now_ += 1; });
    for (int i = 0; i < 3; ++i) line.Advance();
    line.Clear();
    EXPECT_EQ(line.Done(), 3u);
  }
  EXPECT_EQ(Written(), "");
  // A stream that is no terminal hides the line by itself.
  EXPECT_FALSE(ProgressLine("Filtering", 3, file_).Shown());
}

}  // namespace
}  // namespace korvant
