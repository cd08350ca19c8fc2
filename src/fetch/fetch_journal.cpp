/*
 * Keeps the unique ids of one account as a set, read from a file with one id a line. Every change
 * rewrites the whole file atomically, and an empty set removes the file, so a missing file reads
 * back as an empty journal.
 */
#include "fetch/fetch_journal.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"

namespace korvant {

std::string AccountKey(const std::string& user, const std::string& host, int port) {
  return user + "@" + host + ":" + std::to_string(port);
}

std::string JournalFileName(const std::string& user, const std::string& host, int port) {
  return Md5Hex(AccountKey(user, host, port)) + ".UID";
}

FetchJournal::FetchJournal(std::string path) : path_(std::move(path)) {
  const auto bytes = ReadFileBytes(path_);
  if (!bytes) return;
  for (const std::string& line : SplitLines(*bytes)) {
    // Empty lines are skipped; duplicate lines collapse in the set.
    if (!line.empty()) uids_.insert(line);
  }
}

void FetchJournal::Add(const std::string& uid) {
  // An id that is already there causes no write.
  if (!uids_.insert(uid).second) return;
  Save();
}

void FetchJournal::KeepOnly(const std::set<std::string>& stillWanted) {
  std::set<std::string> kept;
  for (const std::string& uid : uids_) {
    if (stillWanted.count(uid) > 0) kept.insert(uid);
  }
  // Nothing dropped: the file is not rewritten.
  if (kept == uids_) return;
  uids_ = std::move(kept);
  Save();
}

void FetchJournal::Save() const {
  if (uids_.empty()) {
    std::error_code ignored;
    // A failed removal is ignored; the file is already missing in the usual case.
    std::filesystem::remove(path_, ignored);
    return;
  }
  // A link in the journal folder's place is refused, never written through.
  const FolderOutcome made = MakePrivateFolder(std::filesystem::path(path_).parent_path().string());
  if (!made.problem.empty()) throw std::runtime_error(made.problem);
  StringList lines(uids_.begin(), uids_.end());
  WriteFileAtomic(path_, JoinLines(lines));
}

}  // namespace korvant
