// The two things the filter does with zip archives: list the entries of an attached
// archive without unpacking anything, and write the password-protected archive of a
// quarantined message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvant {

// The bytes are not an archive the zip library can read.
class EZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sizes as the central directory states them; nothing is decompressed, so a claimed
// size costs nothing.
struct ZipEntrySizes {
  std::string name;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
};

// Throws EZipError when the archive cannot be opened or an entry cannot be read.
std::vector<ZipEntrySizes> ListZipEntries(std::string_view archive);

// Creates (or replaces) the archive at `path` with one entry `entryName` holding
// `content`, deflated at the maximum level and protected with the traditional PKWARE
// encryption. False when anything failed; `path` is then left as it was.
bool WriteProtectedZip(const std::string& path, std::string_view entryName, std::string_view content,
                       const std::string& password);

}  // namespace korvant
