// UID sets as IMAP writes them ("3:5,9,12:14").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvant {

// Ascending, without repeats, ranges joined.
std::string FormatUidSet(std::vector<uint32_t> uids);

// The UIDs of a set in the order written, ranges expanded (a reversed range counts down);
// nothing when it is malformed, names 0 or "*", or holds more than `maxCount` UIDs.
std::optional<std::vector<uint32_t>> ParseUidSet(std::string_view text, size_t maxCount);

}  // namespace korvant
