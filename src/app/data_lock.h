// One running korvant owns a data folder; admin commands refuse to run beside it
// so they never race its autosave.
#pragma once

#include <string>

namespace korvant {

class DataFolderLock {
 public:
  DataFolderLock() = default;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  // Takes the lock file program folder + ".korvant.lock"; false when another process holds it.
  // Taking a held lock again is a no-op.
  bool TryAcquire(const std::string& programFolder);

 private:
  int fd_ = -1;
};

}  // namespace korvant
