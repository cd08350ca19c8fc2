// A progress line for long work on a terminal: "Filtering 120/1071 (11%), 310.2/s, 3 s left",
// redrawn in place on stderr. When that stream is not a terminal nothing is written, so logs
// and pipes stay clean.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace korvant {

class ProgressLine {
 public:
  using Clock = std::function<double()>;  // seconds since any fixed point

  // Shown only when `out` is a terminal. `total` 0: unknown (no share, no time left).
  ProgressLine(std::string label, size_t total, std::FILE* out = stderr);
  // For tests: shown or not as told, with their own clock.
  ProgressLine(std::string label, size_t total, std::FILE* out, bool shown, Clock clock);
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // One more item done (or `count`); redraws at most ten times a second, and at the last item.
  void Advance(size_t count = 1);
  // Removes the line, e.g. before other output goes to the same terminal; the next Advance draws it again.
  void Clear();

  bool Shown() const { return shown_; }
  size_t Done() const { return done_; }

  // The text of the line after `done` of `total` items in `seconds`.
  static std::string Text(const std::string& label, size_t done, size_t total, double seconds);

 private:
  void Draw();

  std::string label_;
  size_t total_;
  std::FILE* out_;
  bool shown_;
  Clock clock_;
  double start_;
  double lastDraw_ = -1;
  size_t done_ = 0;
  bool onScreen_ = false;
};

}  // namespace korvant
