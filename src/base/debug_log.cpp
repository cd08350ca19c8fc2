#include "base/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/dates.h"
#include "base/platform.h"

namespace korvant {

namespace {
[[noreturn]] void Fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// One write of the whole text. A short write (full disk) is cut back off, so the file
// never ends in half a line that the next line would run on from.
void AppendWhole(int fd, const std::string& path, const std::string& text) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) Fail(errno, "Unable to read the size of " + path);
  ssize_t written;
  do written = ::write(fd, text.data(), text.size());
  while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(text.size())) return;
  const int error = written < 0 ? errno : ENOSPC;
  if (written > 0) {
    [[maybe_unused]] const int cut = ::ftruncate(fd, before.st_size);
  }
  Fail(error, "Unable to write " + path);
}

// The log tells what mail came and went, so it is its owner's alone; a link planted in its
// place would have the lines appended wherever it points, so none is followed.
int OpenOwnLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ELOOP) Fail(ELOOP, "Unable to open " + path + ": it is a symbolic link, which KORVANT does not follow");
  if (fd < 0) Fail(errno, "Unable to open " + path);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    Fail(EINVAL, "Unable to open " + path + ": it is not a plain file");
  }
  return fd;
}
}  // namespace

// A log that only grew filled the disk of long-running daemons, and a full disk is where
// mail is at risk; the previous part is kept as one ".1" file.
// A rotation that fails (the ".1" name taken by a folder, say) must not cost the line
// itself: the file then simply grows on, and the next line tries again.
void DebugLog::RotateIfFull() {
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_size) < rotateBytes_) return;
  const std::string older = path_ + ".1";
  [[maybe_unused]] const int failed = std::rename(path_.c_str(), older.c_str());
}

void DebugLog::Write(const std::string& text) {
  const std::string prefix = FormatLogStamp(LocalNow());
  std::string lines;
  std::lock_guard lock(mutex_);
  RotateIfFull();
  struct stat existing {};
  if (::lstat(path_.c_str(), &existing) != 0)
    lines = std::string(kVersionBanner) + "\r\n\r\n" + prefix + "DEBUG.TXT-File created succesfully.\r\n";
  lines += prefix + text + "\r\n";
  const int fd = OpenOwnLog(path_);
  try {
    AppendWhole(fd, path_, lines);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) Fail(EIO, "Unable to write " + path_);
}

std::string DebugLog::WithThreadId(const std::string& text) { return ThreadIdHex() + " - " + text; }

}  // namespace korvant
