// DEBUG.TXT: one timestamped line per call, recreated with its header when deleted.
#pragma once

#include <mutex>
#include <string>

#include "base/product.h"

namespace korvant {

class DebugLog {
 public:
  explicit DebugLog(std::string path) : path_(std::move(path)) {}

  // Appends one line; throws std::system_error when the file cannot be written.
  void Write(const std::string& text);

  // For worker threads: the thread id and " - " go in front.
  static std::string WithThreadId(const std::string& text);

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex mutex_;  // the main thread and a POP3 session may log at the same moment
};

}  // namespace korvant
