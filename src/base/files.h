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

// Files of `folder` whose names match `mask` ("*.ZOK", case-insensitive), sorted by name
// ignoring case; then each subfolder in the same order, depth first.
std::vector<std::string> ScanTree(const std::string& folder, const std::string& mask);

// Case-insensitive wildcard match with "*" and "?".
bool MatchesMask(const std::string& name, const std::string& mask);

}  // namespace korvant
