#include "rules/handicaps.h"

#include <algorithm>
#include <chrono>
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

bool IsPlainContent(const StringList& lines) {
  return lines.empty() || lines.front().empty() || lines.front().front() == '<';
}

// Lines that do not open as plain content are one encrypted line; a text that cannot be
// decoded leaves the lines as read, and then no line holds an entry. The digest line at the
// end is taken off; `intact` is false when the text cannot be decoded or its digest line
// does not match (a file without one, written before digests were kept, is read as it is).
StringList PlainLines(const StringList& lines, bool& intact) {
  std::string text = JoinLines(lines);
  if (!IsPlainContent(lines)) {
    try {
      text = Decode(text, kStoreCipher);
    } catch (const std::exception&) {
      intact = false;
      return lines;
    }
  }
  const Unsealed unsealed = CheckSeal(text);
  intact = unsealed.check != SealCheck::Broken;
  return SplitLines(unsealed.content);
}

// Every line this program writes is an entry in exactly the form EntryLine gives, with a
// domain it admits and a date that reads; one that is not was changed by damage (a changed
// byte garbles a whole cipher block).
std::optional<THandicapEntry> EntryWrittenByUs(const std::string& line) {
  std::optional<THandicapEntry> entry = EntryOfLine(line);
  if (!entry || EntryLine(*entry) != line) return std::nullopt;
  if (!IsStorableDomain(entry->Domain) || !IsStorableDate(entry->LastSeen)) return std::nullopt;
  return entry;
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

DatabaseLoad THandicaps::ReadFile(const std::string& fileName) {
  Clear();
  const auto bytes = ReadFileBytes(fileName);
  if (!bytes) return DatabaseLoad::NotFound;
  const StringList stored = SplitLines(*bytes);
  const bool encrypted = !IsPlainContent(stored);
  bool intact = true;
  for (const std::string& line : PlainLines(stored, intact)) {
    if (!encrypted) {
      if (auto entry = EntryOfLine(line)) Append(std::move(*entry));  // a hand-made file is read leniently
    } else if (auto entry = EntryWrittenByUs(line)) {
      Append(std::move(*entry));
    } else {
      intact = false;
    }
  }
  SortEntries();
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

// The file just written becomes the last good copy only once it reads back as written and
// whole: a copy is never made from a file that fails its check.
void THandicaps::SaveDatabase(const std::string& fileName) {
  SortEntries();
  const std::string plain = SealText(JoinLines(LinesToSave(Today())));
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
  if (ReadFileBytes(lastGood) != content) WriteFileAtomic(lastGood, content);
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
