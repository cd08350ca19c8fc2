// The DEBUG/ drop folder: message files put there are fed to the filter like fetched mail
// and then deleted. Scanned on the first pass and on every 600th.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvant {

class DropFolder {
 public:
  explicit DropFolder(std::string programFolder);

  std::function<bool(std::string text)> filterMessage;  // takes the text over
  std::function<void(const std::string& text)> log;
  // File access, replaceable so tests can make a file unreadable or undeletable.
  std::function<std::optional<std::string>(const std::string& path)> readFile;
  std::function<bool(const std::string& path)> removeFile;

  static bool IsDue(int32_t pass) { return pass == 1 || pass % 600 == 0; }

  // Runs at the end of a fetch pass. A file that cannot be read ends the scan with an
  // exception (after it was deleted); the files not yet visited wait for the next scan.
  // A file the filter could not take stays for the next scan.
  void Scan(int32_t pass);

  void DebugFileFoundZOK(const std::string& path);
  void DebugFileFoundEML(const std::string& path);

  std::string Folder() const { return folder_; }

 private:
  void Feed(const std::string& path, bool appendFinalDot);
  bool HandOver(std::string text);
  void Remove(const std::string& path);

  std::string folder_;
};

}  // namespace korvant
