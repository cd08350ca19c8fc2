#include "rules/handicaps.h"

#include <algorithm>
#include <optional>

#include "base/dates.h"
#include "base/files.h"
#include "rules/day_distance.h"
#include "store/cipher.h"

namespace korvant {

namespace {

// The attributes of an entry line are read by position: the texts between the 1st and 2nd,
// 3rd and 4th, 5th and 6th double quote.
std::vector<std::string> QuotedValues(std::string_view line, size_t wanted) {
  std::vector<std::string> values;
  size_t pos = 0;
  while (values.size() < wanted) {
    const size_t open = line.find('"', pos);
    if (open == std::string_view::npos) break;
    const size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) break;
    values.emplace_back(line.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  values.resize(wanted);
  return values;
}

std::optional<uint32_t> ParseCount(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<std::array<uint32_t, 4>> ParseCounts(std::string_view text) {
  std::array<uint32_t, 4> counts{};
  size_t start = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (start > text.size()) return std::nullopt;  // fewer than four numbers
    const size_t comma = std::min(text.find(',', start), text.size());
    const auto count = ParseCount(text.substr(start, comma - start));
    if (!count) return std::nullopt;
    counts[i] = *count;
    start = comma + 1;
  }
  return counts;
}

std::optional<THandicapEntry> EntryOfLine(std::string_view line) {
  if (line.find("<ENTRY ") == std::string_view::npos) return std::nullopt;
  const std::vector<std::string> values = QuotedValues(line, 3);
  THandicapEntry entry;
  entry.Domain = values[0];
  if (const auto counts = ParseCounts(values[1])) {
    entry.Counts = *counts;
    entry.LastSeen = values[2].substr(0, 8);
  }
  return entry;
}

std::optional<int64_t> ParseDateNumber(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The positional reader cannot take back a domain with a quote or a line break in it:
// such a domain (it comes from a sender address) would shift the attributes of its own line
// and could plant counts for another domain.
bool FileCanHold(std::string_view domain) {
  return domain.find_first_of("\"\r\n") == std::string_view::npos;
}

bool IsPlainContent(const StringList& lines) {
  return lines.empty() || lines.front().empty() || lines.front().front() == '<';
}

// Lines that do not open as plain content are one encrypted line; a text that cannot be
// decoded leaves the lines as read, and then no line holds an entry.
StringList PlainLines(StringList lines, bool& decoded) {
  decoded = true;
  if (IsPlainContent(lines)) return lines;
  try {
    return SplitLines(Decode(JoinLines(lines), kStoreCipher));
  } catch (const std::exception&) {
    decoded = false;
    return lines;
  }
}

// Every line this program writes is an entry in exactly the form EntryLine gives; one that
// is not was changed by damage (a changed byte garbles a whole cipher block).
bool WrittenByUs(const std::string& line) {
  const std::optional<THandicapEntry> entry = EntryOfLine(line);
  return entry && EntryLine(*entry) == line;
}

}  // namespace

int EntryAge(std::string_view lastSeen, std::string_view today) {
  if (lastSeen == kNeverSeen) return THandicaps::kMaxAgeDays;
  const auto seen = ParseDateNumber(lastSeen);
  const auto now = ParseDateNumber(today);
  if (!seen || !now || *seen >= *now) return 0;
  return DayDistance(std::to_string(*now), std::to_string(*seen));
}

std::string EntryLine(const THandicapEntry& entry) {
  const auto& c = entry.Counts;
  return "<ENTRY DOMAIN=\"" + entry.Domain + "\" COUNTS=\"" + std::to_string(c[0]) + "," +
         std::to_string(c[1]) + "," + std::to_string(c[2]) + "," + std::to_string(c[3]) +
         "\" LASTSEEN=\"" + entry.LastSeen + "\" />";
}

THandicaps::THandicaps(TodayFn today) : today_(std::move(today)) {}

std::string THandicaps::Today() const { return today_ ? today_() : TodayYyyymmdd(); }

void THandicaps::Clear() {
  entries_.clear();
  index_.clear();
}

void THandicaps::Append(THandicapEntry entry) {
  index_.emplace(LowerCase(entry.Domain), entries_.size());
  entries_.push_back(std::move(entry));
}

void THandicaps::RebuildIndex() {
  index_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(LowerCase(entries_[i].Domain), i);
}

// By domain ignoring case, in byte order of the lower-cased names; equal names keep
// their order.
void THandicaps::SortEntries() {
  std::stable_sort(entries_.begin(), entries_.end(), [](const THandicapEntry& a, const THandicapEntry& b) {
    const std::string la = LowerCase(a.Domain), lb = LowerCase(b.Domain);
    return std::lexicographical_compare(la.begin(), la.end(), lb.begin(), lb.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  RebuildIndex();
}

const THandicapEntry* THandicaps::Find(std::string_view domain) const {
  const auto it = index_.find(LowerCase(domain));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

DatabaseLoad THandicaps::LoadDatabase(const std::string& fileName) {
  Clear();
  fileName_ = fileName;
  const auto bytes = ReadFileBytes(fileName);
  if (!bytes) return DatabaseLoad::NotFound;
  const StringList stored = SplitLines(*bytes);
  const bool encrypted = !IsPlainContent(stored);
  bool decoded = true;
  bool whole = true;
  for (const std::string& line : PlainLines(stored, decoded)) {
    if (encrypted && !WrittenByUs(line)) whole = false;
    if (auto entry = EntryOfLine(line)) Append(std::move(*entry));
  }
  SortEntries();
  return decoded && whole ? DatabaseLoad::Loaded : DatabaseLoad::Damaged;
}

StringList THandicaps::LinesToSave(std::string_view today) const {
  StringList lines;
  for (const THandicapEntry& entry : entries_) {
    if (entry.Domain.empty() || !FileCanHold(entry.Domain)) continue;
    if (EntryAge(entry.LastSeen, today) < kMaxAgeDays) lines.push_back(EntryLine(entry));
  }
  return lines;
}

void THandicaps::SaveDatabase(const std::string& fileName) {
  SortEntries();
  const std::string plain = JoinLines(LinesToSave(Today()));
  std::string content;
  try {
    content = Encode(plain, kStoreCipher) + "\r\n";
  } catch (const std::exception&) {
    content = plain;  // better readable than lost
  }
  WriteFileAtomic(fileName, content);
}

HandicapAnswer THandicaps::CheckDomain(std::string_view domain) const {
  const THandicapEntry* entry = Find(domain);
  if (entry == nullptr) return HandicapAnswer::NoJudgement;
  const uint64_t clean = uint64_t{entry->Counts[0]} + entry->Counts[1];
  const uint64_t spam = uint64_t{entry->Counts[2]} + entry->Counts[3];
  if (clean + spam < kFewestToJudge) return HandicapAnswer::NoJudgement;
  if (clean > 2 * spam) return HandicapAnswer::GoodSender;
  if (spam > 2 * clean) return HandicapAnswer::BadSender;
  return HandicapAnswer::NoJudgement;
}

void THandicaps::TeachDomain(std::string_view domain, int level) {
  const std::string lower = LowerCase(domain);
  if (Find(lower) == nullptr) Append(THandicapEntry{lower, kNeverSeen, {}});
  THandicapEntry& entry = entries_[index_.at(lower)];
  entry.LastSeen = Today();
  if (level >= 0 && level < static_cast<int>(entry.Counts.size())) ++entry.Counts[static_cast<size_t>(level)];
  if (fileName_.empty()) return;
  if (++teachCount_ >= kAutoSaveEvery) {
    teachCount_ = 0;
    SaveDatabase(fileName_);
  }
}

}  // namespace korvant
