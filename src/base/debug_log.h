// DEBUG.TXT: one timestamped line per call, recreated with its header when deleted.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/product.h"

namespace korvant {

class DebugLog {
 public:
  static constexpr uint64_t kRotateBytes = 10u * 1024u * 1024u;

  // A file that has reached `rotateBytes` becomes "<path>.1" (replacing an older one)
  // before the next line, which starts a new file with the usual first lines.
  explicit DebugLog(std::string path, uint64_t rotateBytes = kRotateBytes)
      : path_(std::move(path)), rotateBytes_(rotateBytes) {}

  // Appends one line, whole or not at all; throws std::system_error when the file cannot
  // be written.
  void Write(const std::string& text);

  // For worker threads: the thread id and " - " go in front.
  static std::string WithThreadId(const std::string& text);

  const std::string& Path() const { return path_; }

 private:
  void RotateIfFull();

  std::string path_;
  uint64_t rotateBytes_;
  std::mutex mutex_;  // the main thread and a POP3 session may log at the same moment
};

}  // namespace korvant
