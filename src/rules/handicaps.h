// THandicaps: the sender-domain reputation database (DATABASE.CFG). For every sender domain
// the filter has seen it counts the messages per spam level and remembers the last day seen;
// the filter asks it for a verdict on a domain and teaches it every message's level.
//
// It belongs to the main thread: filter threads reach it only through callbacks that run
// there one at a time, so it takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace korvant {

inline constexpr const char* kNeverSeen = "00000000";

struct THandicapEntry {
  std::string Domain;                 // lower case when taught; as written when loaded
  std::string LastSeen = kNeverSeen;  // "yyyymmdd" of the last teaching
  std::array<uint32_t, 4> Counts{};   // messages taught per SpamLevel 0..3
};

enum class DatabaseLoad : uint8_t {
  Loaded,
  NotFound,  // missing: an empty database
  Damaged,   // an encrypted file that did not decode, failed its digest, or held lines this
             // program never writes; a file without an entry that reads (empty, of another
             // kind), or a folder in its place; no good copy either: the entries it could give
  FromLastGood,  // damaged as above; the entries are the last good copy's
};

enum class HandicapAnswer : uint8_t { NoJudgement = 0, GoodSender = 1, BadSender = 2 };

// Age in days of an entry last seen on `lastSeen`, judged on `today` (both "yyyymmdd"):
// never seen counts as 60, seen today or later as 0, unreadable dates as 0.
int EntryAge(std::string_view lastSeen, std::string_view today);

// The one rule for the domains the database learns, writes and takes back from its file.
bool IsStorableDomain(std::string_view domain);
// "yyyymmdd" of a real day, or kNeverSeen.
bool IsStorableDate(std::string_view yyyymmdd);

// "<file>.last-good": the file as last saved, once it read back whole and verified.
std::string LastGoodDatabasePath(const std::string& fileName);

// One line of the plain file content, without its line end.
std::string EntryLine(const THandicapEntry& entry);

class THandicaps {
 public:
  using TodayFn = std::function<std::string()>;  // today as "yyyymmdd"

  static constexpr int kAutoSaveEvery = 25;
  static constexpr int kMaxAgeDays = 60;
  static constexpr uint32_t kFewestToJudge = 11;

  explicit THandicaps(TodayFn today = nullptr);

  // Replaces the whole content by the file's entries. A missing, unreadable or undecodable
  // file leaves the database empty; FileName is set in every case, so the next automatic
  // save creates the file. A damaged file gives way to its last good copy when that reads
  // whole (FromLastGood); Damaged and FromLastGood tell the owner to keep a copy of the
  // damaged file before a save replaces it.
  DatabaseLoad LoadDatabase(const std::string& fileName);

  // Writes the entries seen within the last 60 days, sorted, with their digest, encrypted as
  // one line; then the written file becomes the last good copy
  // once it reads back verified, unless the copy holds an entry it lacks that has not aged out.
  // Throws std::system_error when the file cannot be written.
  void SaveDatabase(const std::string& fileName);

  // Forgets the file: neither the automatic saves nor the owner write it any more.
  void Detach() { fileName_.clear(); }

  HandicapAnswer CheckDomain(std::string_view domain) const;

  // Records one message of `level` (0..3; any other level only refreshes LastSeen).
  // After a load, every 25th teaching saves the file; its write error reaches the caller.
  void TeachDomain(std::string_view domain, int level);

  const std::vector<THandicapEntry>& Entries() const { return entries_; }
  const THandicapEntry* Find(std::string_view domain) const;
  int TeachCount() const { return teachCount_; }
  const std::string& FileName() const { return fileName_; }

 private:
  DatabaseLoad ReadFile(const std::string& fileName);  // Loaded, NotFound or Damaged
  void Clear();
  void Append(THandicapEntry entry);
  void SortEntries();
  void RebuildIndex();
  std::string Today() const;
  StringList LinesToSave(std::string_view today) const;
  bool MayReplaceLastGood(const std::string& lastGood, const THandicaps& saved, std::string_view today) const;

  TodayFn today_;
  int teachCount_ = 0;
  std::string fileName_;
  std::vector<THandicapEntry> entries_;
  // Lower-cased domain -> position in entries_. Stands in for the case-insensitive linear
  // search of the list: the same entry is found (the first of equal names in list order),
  // without a scan of every domain for every message.
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace korvant
