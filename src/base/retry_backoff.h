// The waits between attempts at something that keeps failing (storing on a full disk): the
// first wait, doubled after each further failure up to a ceiling, and the first again after
// a success. Not thread-safe; one owner thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace korvant {

class RetryBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  RetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds ceiling)
      : first_(first), ceiling_(ceiling), next_(first) {}

  // Records a failure at `now`; returns the wait before the next attempt.
  std::chrono::milliseconds Failed(Clock::time_point now = Clock::now()) {
    const std::chrono::milliseconds wait = next_;
    next_ = std::min(next_ * 2, ceiling_);
    retryAt_ = now + wait;
    return wait;
  }

  void Succeeded() {
    next_ = first_;
    retryAt_.reset();
  }

  // No failure is waiting, or its wait is over.
  bool Due(Clock::time_point now = Clock::now()) const { return !retryAt_ || now >= *retryAt_; }

 private:
  std::chrono::milliseconds first_, ceiling_, next_;
  std::optional<Clock::time_point> retryAt_;
};

}  // namespace korvant
