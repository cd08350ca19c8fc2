// A scratch data folder for a test: made below the temporary folder, removed with the object.
#pragma once

#include <filesystem>
#include <string>

namespace korvant::testing {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "korvant-test-");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& Path() const { return path_; }
  // The program-folder form: with the trailing separator.
  std::string Folder() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvant::testing
