#include "app/drop_folder.h"

#include <filesystem>
#include <stdexcept>

#include "base/dates.h"
#include "base/files.h"
#include "base/text.h"

namespace korvant {

DropFolder::DropFolder(std::string programFolder) : folder_(std::move(programFolder) + "DEBUG/") {
  readFile = [](const std::string& path) { return ReadTextFile(path); };
  removeFile = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::remove(path, ec) && !ec;
  };
}

void DropFolder::Scan(int32_t pass) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) return;
  if (!IsDue(pass)) return;
  // Message files first, then raw mails; each list is taken before its files go.
  for (const std::string& path : ScanTree(folder_, "*.ZOK")) DebugFileFoundZOK(path);
  for (const std::string& path : ScanTree(folder_, "*.EML")) DebugFileFoundEML(path);
}

void DropFolder::DebugFileFoundZOK(const std::string& path) { Feed(path, false); }

// A raw mail has no final "." line yet; a message file already ends with one.
void DropFolder::DebugFileFoundEML(const std::string& path) { Feed(path, true); }

void DropFolder::Feed(const std::string& path, bool appendFinalDot) {
  std::optional<std::string> bytes;
  try {
    bytes = readFile(path);
  } catch (...) {
    // counts as unreadable, below
  }
  if (!bytes) {
    Remove(path);
    throw std::runtime_error("Unable to read " + path);
  }
  // The file's text becomes the message itself: a large one is held once.
  std::string text = NormalizeLineEnds(std::move(*bytes));
  text.insert(0, JoinLines({"X-KORVANT-Received: from local debug file", "\tby KORVANT; " + GetMailDate()}));
  if (appendFinalDot) text += ".\r\n";
  if (HandOver(std::move(text))) {
    Remove(path);
  } else if (log) {
    // Deleting it would lose a message nobody stored; the next scan tries again.
    log("The debug-file \"" + path + "\" could not be handed to the filter; it is kept for the next scan.");
  }
}

bool DropFolder::HandOver(std::string text) {
  if (!filterMessage) return true;
  try {
    return filterMessage(std::move(text));
  } catch (...) {
    return false;
  }
}

void DropFolder::Remove(const std::string& path) {
  if (removeFile(path)) return;
  if (log) log("Unable to delete the debug-file: \"" + path + "\"...");
}

}  // namespace korvant
