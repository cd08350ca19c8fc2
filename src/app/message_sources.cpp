#include "app/message_sources.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "store/cipher.h"
#include "store/message_file.h"

namespace korvant {

namespace {
namespace fs = std::filesystem;

// A header block starts with "Name:" where the name is printable ASCII without blanks.
bool LooksLikeMessage(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos || colon > 200) return false;
  const bool nameOk = std::all_of(text.begin(), text.begin() + static_cast<long>(colon),
                                  [](char c) { return c > ' ' && c < 127; });
  return nameOk && text.find('\0') == std::string::npos;
}

SourceMessage MessageOf(std::string name, StringList lines) {
  SourceMessage message{std::move(name), {}, {}};
  std::string text = JoinLines(WithFinalDot(std::move(lines)));
  if (LooksLikeMessage(text)) message.text = std::move(text);
  else message.problem = "not a mail message";
  return message;
}

void ReadOneFile(const std::string& path, const std::function<void(const SourceMessage&)>& each) {
  std::error_code error;
  const std::optional<std::string> bytes = ReadFileBytes(path);
  if (!bytes) {
    each({path, {}, "cannot be read"});
    return;
  }
  if (Trim(*bytes).empty()) return;  // an empty mbox holds no message, and that is no fault
  if (bytes->starts_with("From ")) {
    SplitMbox(path, *bytes, each);
    return;
  }
  if (MatchesMask(fs::path(path).filename().string(), "*.ZOK")) {
    try {
      each(MessageOf(path, SplitLines(MessageTextOfFile(*bytes))));
    } catch (const ECipherException&) {
      each({path, {}, "cannot be decrypted (is KORVANT_KEY the same?)"});
    }
    return;
  }
  each(MessageOf(path, SplitLines(*bytes)));
}

bool IsMaildir(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(folder / "cur", error) && fs::is_directory(folder / "new", error);
}

std::vector<std::string> FilesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code kind;
    if (it->is_regular_file(kind)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// "From sender date": a body line that merely starts with "From " has no date after it.
bool IsFromLine(const std::string& line) {
  if (!line.starts_with("From ")) return false;
  const size_t senderEnd = line.find(' ', 5);
  if (senderEnd == std::string::npos || senderEnd == 5) return false;
  return std::any_of(line.begin() + static_cast<long>(senderEnd), line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void SplitMbox(const std::string& name, const std::string& bytes, const std::function<void(const SourceMessage&)>& each) {
  // Hand-split rather than parsed by the MIME library, which would re-serialise the
  // message: its digest must stay the one of the bytes as sent.
  StringList current;
  int count = 0;
  bool previousBlank = true;
  auto flush = [&] {
    if (current.empty()) return;
    while (!current.empty() && current.back().empty()) current.pop_back();
    each(MessageOf(name + "#" + std::to_string(++count), std::move(current)));
    current.clear();
  };
  for (std::string& line : SplitLines(bytes)) {
    if (previousBlank && IsFromLine(line)) {
      flush();
      previousBlank = false;
      continue;
    }
    previousBlank = line.empty();
    if (line.starts_with(">From ")) line.erase(0, 1);
    current.push_back(std::move(line));
  }
  flush();
}

bool ForEachMessage(const std::string& path, const std::function<void(const SourceMessage&)>& each) {
  std::error_code error;
  const fs::path root(path);
  if (!fs::exists(root, error)) return false;
  if (!fs::is_directory(root, error)) {
    ReadOneFile(path, each);
    return true;
  }
  if (IsMaildir(root)) {
    for (const char* sub : {"cur", "new"})
      for (const std::string& file : FilesBelow(root / sub)) ReadOneFile(file, each);
    return true;
  }
  for (const std::string& file : FilesBelow(root)) ReadOneFile(file, each);
  return true;
}

}  // namespace korvant
