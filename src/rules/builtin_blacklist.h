// The built-in list of known spam senders that CheckInternalBlacklist tries before the
// user's own list. Each pattern is matched unanchored and case-insensitively against a
// sender address: an address entry ("local\@domain") hits that account, a domain entry
// every address at that domain and its subdomains. ".", "@" and "-" are escaped; nothing
// else is. The data is generated (scripts/gen-builtin-blacklist.py) from the spam of the
// shared mail corpus; every entry names the message it was taken from.
#pragma once

#include <span>
#include <string_view>

#include "base/text.h"

namespace korvant {

struct BuiltInBlacklistEntry {
  std::string_view pattern;
  std::string_view origin;  // corpus file and header the sender stood in
};

std::span<const BuiltInBlacklistEntry> BuiltInBlacklistEntries();

// The patterns in list order, made once per process and shared by every filter.
inline const StringList& BuiltInBlacklistPatterns() {
  static const StringList patterns = [] {
    StringList list;
    for (const BuiltInBlacklistEntry& entry : BuiltInBlacklistEntries()) list.emplace_back(entry.pattern);
    return list;
  }();
  return patterns;
}

}  // namespace korvant
