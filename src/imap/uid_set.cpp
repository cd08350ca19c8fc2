/*
 * Converts between lists of message UIDs and IMAP's compact set text. Formatting sorts, removes
 * repeats and joins consecutive runs as "a:b". Parsing expands each comma-separated item in the
 * order written and refuses malformed or oversized input.
 */
#include "imap/uid_set.h"

#include <algorithm>
#include <charconv>

namespace korvant {

namespace {
// Only a whole decimal number from 1 to the 32-bit maximum passes; a sign, trailing text,
// overflow, "*" or 0 give nothing.
std::optional<uint32_t> ParseUid(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}
}  // namespace

std::string FormatUidSet(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string text;
  for (size_t i = 0; i < uids.size();) {
    size_t last = i;
    while (last + 1 < uids.size() && uids[last + 1] == uids[last] + 1) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(uids[i]);
    if (last > i) text += ':' + std::to_string(uids[last]);
    i = last + 1;
  }
  return text;
}

std::optional<std::vector<uint32_t>> ParseUidSet(std::string_view text, size_t maxCount) {
  std::vector<uint32_t> uids;
  // A trailing comma would leave an empty last item; an empty item elsewhere already fails in
  // ParseUid.
  if (text.empty() || text.back() == ',') return std::nullopt;
  while (!text.empty()) {
    const size_t comma = std::min(text.find(','), text.size());
    const std::string_view item = text.substr(0, comma);
    const size_t colon = item.find(':');
    const auto first = ParseUid(item.substr(0, colon));
    const auto last = colon == std::string_view::npos ? first : ParseUid(item.substr(colon + 1));
    if (!first || !last) return std::nullopt;
    // Counted in 64 bits so 1:4294967295 does not wrap, and checked before expanding so an
    // oversized set allocates nothing.
    const uint64_t count = (*first <= *last ? *last - *first : *first - *last) + uint64_t{1};
    if (uids.size() + count > maxCount) return std::nullopt;
    const int step = *first <= *last ? 1 : -1;
    // Stops on equality with `last`, so a range ending at the 32-bit maximum never steps past it;
    // "5:3" gives 5, 4, 3.
    for (uint32_t uid = *first;; uid += step) {
      uids.push_back(uid);
      if (uid == *last) break;
    }
    // After the last item `comma` equals the size, and the min empties the text instead of going
    // out of range.
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return uids;
}

}  // namespace korvant
