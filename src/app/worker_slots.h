// The counted worker threads (filters and the statistics gatherer): at most seven run at once.
#pragma once

namespace korvant {

class WorkerSlots {
 public:
  static constexpr int kLimit = 7;

  // Main thread only, so no lock is needed.
  int Count() const { return count_; }
  bool Full() const { return count_ >= kLimit; }
  void Take() { ++count_; }
  void Release() {
    if (count_ > 0) --count_;
  }

 private:
  int count_ = 0;
};

}  // namespace korvant
