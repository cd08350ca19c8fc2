// Shared pieces of the fuzz targets.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace korvant::fuzz {

// A folder for the run's files, in memory when the machine has /dev/shm (the targets write
// files on every input, and a disk would make them crawl). Removed at exit.
inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto path = base / ("korvant-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(ScratchFolder(), error);
    });
    return path;
  }();
  return folder;
}

// libFuzzer's way to report a broken property: the input is kept as a crash.
#define KORVANT_FUZZ_CHECK(condition) \
  do {                                \
    if (!(condition)) __builtin_trap(); \
  } while (0)

}  // namespace korvant::fuzz
