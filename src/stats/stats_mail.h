// The statistics mail: a multipart message with a plain-text and an HTML part that repeats
// the counters and lists the messages stored in SPAM/ during one period.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "store/settings.h"

namespace korvant {

// What the mail reports of the program's state: a copy taken on the main thread when the
// run starts, so the worker never reads the live settings.
struct StatsMailFacts {
  std::string VersionMajor = "2";
  std::string VersionMinor = "35";
  std::string ReleaseDate = "05-10-2004";
  std::string SenderAddress;
  std::string StatsSince;
  int32_t FetchedCount = 0;
  std::array<int32_t, kLevelCount> LevelCount{};
  std::array<FilterAction, kLevelCount> Actions{};
};

StatsMailFacts StatsMailFactsOf(const Settings& settings, std::string senderAddress);

// One message found in SPAM/.
struct StatsEntry {
  std::string Sender;
  std::string Subject;
  std::string Stamp;  // "(dd.mm.yyyy hh:nn)"
};

// `text` padded with blanks to `width`, or cut to width - 3 and "..." when it is longer.
std::string Fit(std::string_view text, size_t width);

// "<", ">" and "&" as entities, so a sender or subject shows as text and adds no markup.
std::string EscapeHtml(std::string_view text);

// "yyyymmdd" -> "dd.mm.yyyy", piece by piece as the text stands ("00000000" -> "00.00.0000").
std::string DottedDate(std::string_view yyyymmdd);

// "(dd.mm.yyyy hh:nn)" from a message file name "yyyymmdd-hhnnss-...".
std::string StampOfFileName(std::string_view fileName);

const char* ActionWord(FilterAction action);
const char* LevelName(int level);

// The mail's lines, the last one ".".
StringList BuildStatsMail(const StatsMailFacts& facts, std::string_view fromDate, std::string_view toDate,
                          const std::vector<StatsEntry>& entries, const std::string& mailDate);

}  // namespace korvant
