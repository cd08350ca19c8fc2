#include "base/debug_log.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <unistd.h>

#include "base/dates.h"
#include "base/platform.h"

namespace korvant {

void DebugLog::Write(const std::string& text) {
  const std::string prefix = FormatLogStamp(LocalNow());
  std::string lines;
  std::lock_guard lock(mutex_);
  if (::access(path_.c_str(), F_OK) != 0)
    lines = std::string(kVersionBanner) + "\r\n\r\n" + prefix + "DEBUG.TXT-File created succesfully.\r\n";
  lines += prefix + text + "\r\n";
  std::FILE* f = std::fopen(path_.c_str(), "ab");
  if (!f) throw std::system_error(errno, std::generic_category(), "Unable to open " + path_);
  const bool ok = std::fwrite(lines.data(), 1, lines.size(), f) == lines.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) throw std::system_error(EIO, std::generic_category(), "Unable to write " + path_);
}

std::string DebugLog::WithThreadId(const std::string& text) { return ThreadIdHex() + " - " + text; }

}  // namespace korvant
