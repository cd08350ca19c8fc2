/*
 * Keeps, per account host, a rolling record of what topped each recent message's
 * Authentication-Results, stored as one text line per host. entries_ maps a lower-case host to its
 * entries, oldest first, and order_ lists the hosts from least to most recently recorded; both
 * must name the same hosts, as Save reads entries_ with at(). Load rebuilds both on construction
 * within the same bounds, Record updates both and rewrites the file at once, and CountsFor tallies
 * one host's entries.
 */
#include "store/authserv_sightings.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"

namespace korvant {

namespace {

// One entry per message: "=id", "-" for a header without id, "0" for no header at all.
constexpr char kIdMark = '=';
constexpr std::string_view kWithoutIdEntry = "-";
constexpr std::string_view kNoHeaderEntry = "0";

// Ids come from mail: the file keeps them on one line, short, without separators.
std::string StorableId(std::string_view id) {
  // Cut to kLongestId and with blanks, control characters and DEL replaced by "?", so an id never
  // splits a field or a line of the file.
  std::string text(id.substr(0, AuthservSightings::kLongestId));
  for (char& c : text)
    if (static_cast<unsigned char>(c) <= 32 || c == 127) c = '?';
  return text;
}

// A missing header gives "0", an empty id "-", and an id "mx.example" gives "=mx.example".
std::string EntryOf(const std::optional<std::string>& topmostId) {
  if (!topmostId) return std::string(kNoHeaderEntry);
  if (topmostId->empty()) return std::string(kWithoutIdEntry);
  return kIdMark + StorableId(*topmostId);
}

bool IsEntry(std::string_view entry) {
  // A bare "=" is no entry; Load drops any token that is none.
  return entry == kNoHeaderEntry || entry == kWithoutIdEntry || (entry.size() > 1 && entry[0] == kIdMark);
}

AuthservSightings::Count CountOf(const std::string& entry) {
  if (entry == kNoHeaderEntry) return {AuthservSightings::Count::Kind::NoHeader, {}, 0};
  if (entry == kWithoutIdEntry) return {AuthservSightings::Count::Kind::WithoutId, {}, 0};
  return {AuthservSightings::Count::Kind::Id, entry.substr(1), 0};
}

}  // namespace

AuthservSightings::AuthservSightings(std::string path) : path_(std::move(path)) { Load(); }

// One line per host: the host, then its entries, separated by blanks.
void AuthservSightings::Load() {
  const std::optional<std::string> bytes = ReadFileBytes(path_);
  if (!bytes) return;
  for (const std::string& line : SplitLines(*bytes)) {
    std::vector<std::string> fields;
    for (size_t at = 0; at < line.size();) {
      // Taking the minimum handles the last field, where find gives npos; runs of blanks yield
      // empty fields, which are skipped.
      const size_t end = std::min(line.find(' ', at), line.size());
      if (end > at) fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    // A host with no entries is skipped, and so is every line once kMaxHosts hosts are loaded.
    if (fields.size() < 2 || order_.size() >= kMaxHosts) continue;
    const std::string host = LowerCase(fields[0]);
    // When a host appears on two lines, the first one wins.
    if (entries_.count(host) > 0) continue;
    std::deque<std::string>& entries = entries_[host];
    for (size_t i = 1; i < fields.size(); ++i)
      if (IsEntry(fields[i])) entries.push_back(fields[i]);
    while (entries.size() > kRecentMessages) entries.pop_front();
    order_.push_back(host);
  }
}

bool AuthservSightings::Save() const {
  std::string text;
  for (const std::string& host : order_) {
    text += host;
    for (const std::string& entry : entries_.at(host)) text += " " + entry;
    text += "\n";
  }
  try {
    WriteFileAtomic(path_, text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool AuthservSightings::Record(std::string_view host, const std::optional<std::string>& topmostId) {
  const std::string key = StorableId(LowerCase(host));
  // An empty host records nothing and reports success, as there is nothing to write.
  if (key.empty()) return true;
  // Moving the host to the end marks it most recent; the overflow check then evicts the least
  // recently recorded host with its entries.
  std::erase(order_, key);
  order_.push_back(key);
  if (order_.size() > kMaxHosts) {
    entries_.erase(order_.front());
    order_.erase(order_.begin());
  }
  std::deque<std::string>& entries = entries_[key];
  entries.push_back(EntryOf(topmostId));
  if (entries.size() > kRecentMessages) entries.pop_front();
  // Each record rewrites the whole file.
  return Save();
}

std::vector<AuthservSightings::Count> AuthservSightings::CountsFor(std::string_view host) const {
  std::vector<Count> counts;
  const auto found = entries_.find(LowerCase(host));
  if (found == entries_.end()) return counts;
  std::map<std::string, size_t> tally;
  // The map orders the tally by entry text, and the stable sort keeps that order among equal
  // counts: "=a" three times, "0" three times and "-" once come out as "0", "=a", "-".
  for (const std::string& entry : found->second) ++tally[entry];
  for (const auto& [entry, messages] : tally) {
    Count count = CountOf(entry);
    count.messages = messages;
    counts.push_back(std::move(count));
  }
  std::stable_sort(counts.begin(), counts.end(), [](const Count& a, const Count& b) { return a.messages > b.messages; });
  return counts;
}

size_t AuthservSightings::MessagesFor(std::string_view host) const {
  const auto found = entries_.find(LowerCase(host));
  // An unknown host has 0 messages.
  return found == entries_.end() ? 0 : found->second.size();
}

}  // namespace korvant
