#include "pop3server/user_data.h"

#include <array>
#include <optional>

#include "base/files.h"
#include "pop3server/served_message.h"

namespace korvant {

namespace {
struct ViewModeRow {
  std::string_view modifier;
  ViewMode mode;
  const char* replyText;
};

constexpr std::array<ViewModeRow, 4> kViewModes{{
    {"", ViewMode::Normal, ""},
    {"ALL", ViewMode::SpamAlso, " (MOD: SPAM ALSO)"},
    {"SPAM", ViewMode::SpamOnly, " (MOD: SPAM ONLY)"},
    {"GSM", ViewMode::NoSpamVirus, " (MOD: NO SPAM/VIRUS)"},
}};

constexpr std::string_view kStatusHeader = "X-KORVANT-Status: ";
constexpr std::string_view kCleanStatus = "THIS MESSAGE IS NOT SPAM";

// What is left of `text` after the first `separator`; nullopt when there is none.
std::optional<std::string> After(const std::string& text, char separator) {
  const size_t at = text.find(separator);
  if (at == std::string::npos) return std::nullopt;
  return text.substr(at + 1);
}
}  // namespace

bool IsCleanStatusLine(const std::string& line) {
  std::string value = line.substr(kStatusHeader.size());
  const size_t bracket = value.find('(');
  if (bracket != std::string::npos) value = Trim(value.substr(0, bracket));
  return value == kCleanStatus;
}

bool IsMarkedClean(const StringList& lines) {
  const size_t headerLines = HeaderLineCount(lines);
  for (size_t i = 0; i < headerLines; ++i) {
    if (lines[i].starts_with(kStatusHeader)) return IsCleanStatusLine(lines[i]);
  }
  return false;
}

bool IsMarkedClean(LineReader lines) {
  std::string line;
  while (lines.Next(line) && !line.empty()) {
    if (line.starts_with(kStatusHeader)) return IsCleanStatusLine(line);
  }
  return false;
}

std::string UniqueIdOfPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto afterDate = After(name, '-');
  if (!afterDate) return {};
  const auto afterTime = After(*afterDate, '-');
  if (!afterTime) return {};
  const size_t dot = afterTime->find('.');
  if (dot == std::string::npos) return {};
  return afterTime->substr(0, dot);
}

void TUserData::SetViewMode(std::string_view modifier) {
  for (const auto& row : kViewModes) {
    if (!row.modifier.empty() && row.modifier == modifier) viewMode_ = row.mode;
  }
}

std::string TUserData::ViewModeText() const {
  for (const auto& row : kViewModes) {
    if (row.mode == viewMode_) return row.replyText;
  }
  return {};
}

void TUserData::SetState(SessionState state) {
  if (state == state_) return;
  if (state == SessionState::Transaction) BuildMaildrop();
  state_ = state;
}

void TUserData::BuildMaildrop() {
  AddFolder("MAIL");
  if (viewMode_ == ViewMode::SpamAlso || viewMode_ == ViewMode::SpamOnly) AddFolder("SPAM");
}

void TUserData::AddFolder(const std::string& name) {
  for (const auto& path : ScanTree(programFolder_ + name, "*.ZOK")) AddFile(path);
}

void TUserData::AddFile(const std::string& path) {
  const ServedMessage message = ServedMessage::Open(path);
  // Gone since the scan, or not readable at all: nothing a client could be served.
  if (message.Status() == ServedStatus::Missing || message.Status() == ServedStatus::Unreadable) return;
  // An undecodable file keeps its place (RETR answers it with the decode error); it is
  // listed with the size of the file's own text and, having no readable status header,
  // counts as not clean.
  const bool filtered = viewMode_ == ViewMode::SpamOnly || viewMode_ == ViewMode::NoSpamVirus;
  const bool clean = filtered && message.Status() == ServedStatus::Ok && IsMarkedClean(message.Lines());
  if (viewMode_ == ViewMode::SpamOnly && clean) return;
  if (viewMode_ == ViewMode::NoSpamVirus && !clean) return;
  const int64_t octets = ServedOctets(message.Lines(/*withoutFinalDot=*/true));
  if (octets < 0) return;  // could not be read to its end
  Maildrop.push_back({path, octets, message.Encrypted(), false});
}

}  // namespace korvant
