/*
 * Holds a non-blocking exclusive flock on the folder's lock file; the open descriptor keeps it
 * until destruction.
 */
#include "app/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvant {

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

bool DataFolderLock::TryAcquire(const std::string& programFolder) {
  if (fd_ >= 0) return true;
  const std::string path = programFolder + ".korvant.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    // Reset so that a later call tries again instead of returning true.
    fd_ = -1;
    return false;
  }
  return true;
}

}  // namespace korvant
