// Whole-file reads and crash-safe writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvant {

std::optional<std::string> ReadFileBytes(const std::string& path);

// Writes to a temporary name in the same folder, flushes, then renames over `path`,
// so a reader never sees half a file. Throws std::system_error on failure.
void WriteFileAtomic(const std::string& path, const std::string& bytes);

// Like WriteFileAtomic, but never replaces a file: false when `path` already exists
// (nothing is written then). Throws std::system_error on any other failure.
bool WriteFileExclusive(const std::string& path, const std::string& bytes);

// Copies `path` beside itself as "<path>.<tag>-yyyymmdd-hhnnss" (a further "-n" when that
// name is taken) before anything may write over it; a copy with the same bytes made earlier
// is reused and no copy is ever replaced. Returns the copy's path; throws std::system_error
// when the file cannot be read or no copy can be made.
std::string KeepCopyAside(const std::string& path, const std::string& tag);

// Marks the temporary files both writers use: "<path>.part-<thread>-<n>". A process that
// died while writing leaves them behind.
inline constexpr const char* kPartFileMask = "*.part-*";

// Files of `folder` whose names match `mask` ("*.ZOK", case-insensitive), sorted by name
// ignoring case; then each subfolder in the same order, depth first.
std::vector<std::string> ScanTree(const std::string& folder, const std::string& mask);

// Case-insensitive wildcard match with "*" and "?".
bool MatchesMask(const std::string& name, const std::string& mask);

}  // namespace korvant
