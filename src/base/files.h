// Whole-file reads and crash-safe writes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace korvant {

std::optional<std::string> ReadFileBytes(const std::string& path);

// Room left free behind a text read whole, for the header lines the filter later puts in
// front of a message: an insertion within the capacity moves the bytes, a larger one copies
// them all.
inline constexpr size_t kTextFileHeadroom = size_t{64} << 10;

// A text file with every line break made CR LF (see NormalizeLineEnds), read in pieces into
// one allocation of its size (plus kTextFileHeadroom), so a large message is never held twice.
std::optional<std::string> ReadTextFile(const std::string& path);

// Writes to a temporary name in the same folder, flushes, then renames over `path`,
// so a reader never sees half a file. Throws std::system_error on failure.
void WriteFileAtomic(const std::string& path, const std::string& bytes);
void WriteFileAtomic(const std::string& path, const TextPieces& pieces);

// Like WriteFileAtomic, but never replaces a file: false when `path` already exists
// (nothing is written then). Throws std::system_error on any other failure.
bool WriteFileExclusive(const std::string& path, const std::string& bytes);
// The same with the file's bytes given as pieces written one after the other, so a large
// text with a few lines changed need not be joined first.
bool WriteFileExclusive(const std::string& path, const TextPieces& pieces);

// Copies `path` beside itself as "<path>.<tag>-yyyymmdd-hhnnss" (a further "-n" when that
// name is taken) before anything may write over it; a copy with the same bytes made earlier
// is reused and no copy is ever replaced. A folder in the file's place is moved to that name
// instead. Returns the copy's path; throws std::system_error when the file cannot be read or
// no copy can be made.
std::string KeepCopyAside(const std::string& path, const std::string& tag);

// Marks the temporary files both writers use: "<path>.part-<16 random hex digits>",
// created exclusively and never through a link. A process that died while writing leaves
// them behind.
inline constexpr const char* kPartFileMask = "*.part-*";

// A data subfolder: made private to its owner (0700) when missing. One that exists must be
// a real folder: a symbolic link is refused, never followed, and `problem` says so in words
// the user can act on. An existing folder keeps its mode.
struct FolderOutcome {
  bool created = false;
  std::string problem;  // empty when the folder is there to use
};
FolderOutcome MakePrivateFolder(const std::string& folder);

// Files of `folder` whose names match `mask` ("*.ZOK", case-insensitive), sorted by name
// ignoring case; then each subfolder in the same order, depth first. Symbolic links to
// folders are not descended into.
std::vector<std::string> ScanTree(const std::string& folder, const std::string& mask);

// Case-insensitive wildcard match with "*" and "?".
bool MatchesMask(const std::string& name, const std::string& mask);

}  // namespace korvant
