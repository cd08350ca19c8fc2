/*
 * Draws a one-line count of finished items, with share, rate and time left, over itself on a
 * stream, and removes it again. The public constructor shows the line only on a terminal; the test
 * constructor is told that and given its clock, which is read once as the start. Advance counts
 * every item but redraws at most once per kRedrawSeconds, and Clear erases only what Draw left on
 * screen.
 */
#include "base/progress_line.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

namespace korvant {

namespace {
constexpr double kRedrawSeconds = 0.1;
// Carriage return to column 0, then erase to the line's end, so a shorter new text leaves no tail
// of the old one.
constexpr const char* kEraseLine = "\r\033[K";

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Duration(double seconds) {
  // Rounded to whole seconds; 3725 s gives 1 h and 125 s, shown as "1 h 2 min".
  const long whole = std::lround(seconds);
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

std::string Rate(double perSecond) {
  char text[32];
  std::snprintf(text, sizeof text, perSecond < 10 ? "%.2f/s" : "%.1f/s", perSecond);
  return text;
}
}  // namespace

ProgressLine::ProgressLine(std::string label, size_t total, std::FILE* out)
    : ProgressLine(std::move(label), total, out, out != nullptr && ::isatty(::fileno(out)) == 1, SteadySeconds) {}

ProgressLine::ProgressLine(std::string label, size_t total, std::FILE* out, bool shown, Clock clock)
    : label_(std::move(label)), total_(total), out_(out), shown_(shown), clock_(std::move(clock)), start_(clock_()) {}

std::string ProgressLine::Text(const std::string& label, size_t done, size_t total, double seconds) {
  std::string text = label + " " + std::to_string(done);
  // Integer share: 120 of 1071 gives 12000 / 1071 = 11, "(11%)".
  if (total > 0) text += "/" + std::to_string(total) + " (" + std::to_string(done * 100 / total) + "%)";
  if (seconds <= 0 || done == 0) return text;
  const double rate = static_cast<double>(done) / seconds;
  text += ", " + Rate(rate);
  if (total > done) text += ", " + Duration(static_cast<double>(total - done) / rate) + " left";
  return text;
}

void ProgressLine::Advance(size_t count) {
  done_ += count;
  if (!shown_) return;
  const double now = clock_();
  const bool last = total_ > 0 && done_ >= total_;
  // lastDraw_ starts at -1, so the first Advance always draws; the last item skips the wait so the
  // final count is always drawn.
  if (!last && lastDraw_ >= 0 && now - lastDraw_ < kRedrawSeconds) return;
  lastDraw_ = now;
  Draw();
}

void ProgressLine::Draw() {
  const std::string text = Text(label_, done_, total_, clock_() - start_);
  std::fprintf(out_, "%s%s", kEraseLine, text.c_str());
  std::fflush(out_);
  onScreen_ = true;
}

void ProgressLine::Clear() {
  if (!onScreen_) return;
  std::fprintf(out_, "%s", kEraseLine);
  std::fflush(out_);
  onScreen_ = false;
}

}  // namespace korvant
