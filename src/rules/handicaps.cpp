#include "rules/handicaps.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/dates.h"
#include "base/digest.h"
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

struct ReadEntry {
  THandicapEntry entry;
  bool countsRead = false;
};

std::optional<ReadEntry> EntryOfLine(std::string_view line) {
  if (line.find("<ENTRY ") == std::string_view::npos) return std::nullopt;
  const std::vector<std::string> values = QuotedValues(line, 3);
  ReadEntry read;
  read.entry.Domain = values[0];
  if (const auto counts = ParseCounts(values[1])) {
    read.entry.Counts = *counts;
    read.entry.LastSeen = values[2].substr(0, 8);
    read.countsRead = true;
  }
  return read;
}

// An entry with everything a line must give: a domain the database could have learned, four
// counts and a day.
bool IsWellFormed(const ReadEntry& read) {
  return read.countsRead && IsStorableDomain(read.entry.Domain) && IsStorableDate(read.entry.LastSeen);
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

bool IsPlainContent(const StringList& lines) {
  return lines.empty() || lines.front().empty() || lines.front().front() == '<';
}

// The content of the file, decoded unless it is plain, with its digest line taken off.
struct Content {
  StringList lines;
  SealCheck seal = SealCheck::Unsealed;
  bool decoded = true;  // false: an encrypted text that does not decode; `lines` are as read
};

// Lines that do not open as plain content are one encrypted line; a text that cannot be
// decoded leaves the lines as read, and then no line holds an entry. A file without a digest
// line was written before digests were kept and is read as it is.
Content ContentOf(const StringList& lines) {
  std::string text = JoinLines(lines);
  if (!IsPlainContent(lines)) {
    try {
      text = Decode(text, kStoreCipher);
    } catch (const std::exception&) {
      return {lines, SealCheck::Unsealed, false};
    }
  }
  const Unsealed unsealed = CheckSeal(text);
  return {SplitLines(unsealed.content), unsealed.check, true};
}

// Every line this program writes is an entry in exactly the form EntryLine gives, with a
// domain it admits and a date that reads; one that is not was changed by damage (a changed
// byte garbles a whole cipher block).
std::optional<THandicapEntry> EntryWrittenByUs(const std::string& line) {
  std::optional<ReadEntry> read = EntryOfLine(line);
  if (!read || !IsWellFormed(*read) || EntryLine(read->entry) != line) return std::nullopt;
  return std::move(read->entry);
}

}  // namespace

// Domains come from sender addresses that passed the address check; its domain part holds
// letters, digits and these marks. Anything else never reaches the file: the positional
// reader could not take back a quote or a line break (it would shift the attributes of the
// line and could plant counts for another domain), and other bytes in an encrypted file
// are the mark of a garbled block.
bool IsStorableDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 255) return false;
  return std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._[]{},").find(c) != std::string_view::npos;
  });
}

bool IsStorableDate(std::string_view yyyymmdd) {
  if (yyyymmdd == kNeverSeen) return true;
  if (yyyymmdd.size() != 8 || !std::all_of(yyyymmdd.begin(), yyyymmdd.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const auto number = [&](size_t at, size_t length) { return std::stoi(std::string(yyyymmdd.substr(at, length))); };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)), std::chrono::month(static_cast<unsigned>(number(4, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  return date.ok();
}

std::string LastGoodDatabasePath(const std::string& fileName) { return fileName + ".last-good"; }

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

// A database without entries is written as its digest line alone, so a file that holds no
// entry that reads and no matching digest either (empty, only line breaks, plain text of
// another kind, cut short or wiped) is damage, not an empty database.
DatabaseLoad THandicaps::ReadFile(const std::string& fileName) {
  Clear();
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(fileName, error))) return DatabaseLoad::NotFound;
  const auto bytes = ReadFileBytes(fileName);
  if (!bytes) return DatabaseLoad::Damaged;  // a folder in its place, or a file that cannot be read
  const StringList stored = SplitLines(*bytes);
  const bool encrypted = !IsPlainContent(stored);
  const Content content = ContentOf(stored);
  bool intact = content.decoded && content.seal != SealCheck::Broken;
  bool wellFormed = false;
  for (const std::string& line : content.lines) {
    if (!encrypted) {
      if (auto read = EntryOfLine(line)) {  // a hand-made file is read leniently
        wellFormed = wellFormed || IsWellFormed(*read);
        Append(std::move(read->entry));
      }
    } else if (auto entry = EntryWrittenByUs(line)) {
      wellFormed = true;
      Append(std::move(*entry));
    } else {
      intact = false;
    }
  }
  SortEntries();
  if (!wellFormed && content.seal != SealCheck::Sealed) intact = false;
  return intact ? DatabaseLoad::Loaded : DatabaseLoad::Damaged;
}

DatabaseLoad THandicaps::LoadDatabase(const std::string& fileName) {
  fileName_ = fileName;
  const DatabaseLoad result = ReadFile(fileName);
  if (result != DatabaseLoad::Damaged) return result;
  if (ReadFile(LastGoodDatabasePath(fileName)) == DatabaseLoad::Loaded) return DatabaseLoad::FromLastGood;
  ReadFile(fileName);  // no good copy either: what the damaged file could give
  return DatabaseLoad::Damaged;
}

StringList THandicaps::LinesToSave(std::string_view today) const {
  StringList lines;
  for (const THandicapEntry& entry : entries_) {
    if (!IsStorableDomain(entry.Domain) || !IsStorableDate(entry.LastSeen)) continue;
    if (EntryAge(entry.LastSeen, today) < kMaxAgeDays) lines.push_back(EntryLine(entry));
  }
  return lines;
}

// Whether the last good copy may give way to `saved`: every entry it holds is saved again or
// has aged out (the program has no other way to lose one). A copy that does not read gives way.
bool THandicaps::MayReplaceLastGood(const std::string& lastGood, const THandicaps& saved, std::string_view today) const {
  THandicaps copy(today_);
  if (copy.ReadFile(lastGood) != DatabaseLoad::Loaded) return true;
  return std::all_of(copy.entries_.begin(), copy.entries_.end(), [&](const THandicapEntry& entry) {
    return saved.Find(entry.Domain) != nullptr || EntryAge(entry.LastSeen, today) >= kMaxAgeDays;
  });
}

// The file just written becomes the last good copy only once it reads back as written and
// whole: a copy is never made from a file that fails its check.
void THandicaps::SaveDatabase(const std::string& fileName) {
  SortEntries();
  const std::string today = Today();
  const std::string plain = SealText(JoinLines(LinesToSave(today)));
  std::string content;
  try {
    content = Encode(plain, kStoreCipher) + "\r\n";
  } catch (const std::exception&) {
    content = plain;  // better readable than lost
  }
  WriteFileAtomic(fileName, content);
  THandicaps check(today_);
  if (ReadFileBytes(fileName) != content || check.ReadFile(fileName) != DatabaseLoad::Loaded) return;
  const std::string lastGood = LastGoodDatabasePath(fileName);
  if (ReadFileBytes(lastGood) != content && MayReplaceLastGood(lastGood, check, today)) WriteFileAtomic(lastGood, content);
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
  if (!IsStorableDomain(lower)) return;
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
