// A folder of its own for one test, removed afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace korvant {

struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvant-learn-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (std::filesystem::path(path) / name).string(); }
  std::string path;
};

}  // namespace korvant
