/*
 * Gathers one statistics run. ScanSpamFolder walks the spam folder for "*.ZOK" files, keeps those
 * whose name date lies in the period and turns each into a StatsEntry of sender, subject and
 * stamp. Execute then builds the mail from the facts and entries and hands it to Message. Both
 * callbacks are checked only when called and throw ECallbackUnassigned when empty; an unreadable
 * file aborts the scan through a private exception that Execute swallows.
 */
#include "stats/stats_gatherer.h"

#include <filesystem>
#include <stdexcept>

#include "base/dates.h"
#include "base/debug_log.h"
#include "base/files.h"
#include "base/callback_unassigned.h"
#include "filter/mime_reader.h"

namespace korvant {

namespace {

constexpr int kNoDate = 99999999;
constexpr const char* kClassName = "TStatsGatherer";
constexpr const char* kUnknown = "???";

// A type of its own, so Execute stops on exactly this failure and lets any other exception from
// the scan propagate.
class EUnreadableMessageFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text after the first ": ", or the line without its first character when it has none.
std::string HeaderValue(const std::string& line) {
  const size_t colon = line.find(": ");
  if (colon == std::string::npos) return line.empty() ? std::string() : line.substr(1);
  return line.substr(colon + 2);
}

// A decoded word may carry line breaks; inside the mail they would end the row and could
// start lines of their own (a boundary, the final ".").
std::string OneRow(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

// Eight digits fit an int; kNoDate is never below a valid period end, so a nameless date fails the
// to bound.
int DateNumber(std::string_view yyyymmdd) {
  if (yyyymmdd.size() != 8) return kNoDate;
  int value = 0;
  for (char c : yyyymmdd) {
    if (c < '0' || c > '9') return kNoDate;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A name shorter than 8 characters gives a shorter text and so kNoDate.
int FileDateOfName(std::string_view fileName) { return DateNumber(fileName.substr(0, 8)); }

StatsEntry EntryOfMessageLines(const StringList& lines, std::string_view fileName) {
  std::string sender = kUnknown, subject = kUnknown;
  // Only the header lines are searched; when a header occurs twice the last one wins.
  const size_t headerLines = HeaderLineCount(lines);
  for (size_t i = 0; i < headerLines; ++i) {
    if (StartsWithCaseless(lines[i], "Subject")) subject = HeaderValue(lines[i]);
    if (StartsWithCaseless(lines[i], "From")) sender = HeaderValue(lines[i]);
  }
  // Decoding comes first so that line breaks it produces are also turned into blanks.
  return {OneRow(DecodeHeaderWords(sender)), OneRow(DecodeHeaderWords(subject)), StampOfFileName(fileName)};
}

TStatsGatherer::TStatsGatherer(std::string spamFolder, std::string fromDate, std::string toDate,
                               StatsMailFacts facts)
    : spamFolder_(std::move(spamFolder)),
      fromDate_(std::move(fromDate)),
      toDate_(std::move(toDate)),
      facts_(std::move(facts)) {}

void TStatsGatherer::CallDebug(const std::string& text) const {
  if (!Debug) throw ECallbackUnassigned("Debug", kClassName);
  Debug(DebugLog::WithThreadId(text));
}

void TStatsGatherer::CallMessage(const std::string& text, int level) const {
  if (!Message) throw ECallbackUnassigned("Message", kClassName);
  Message(text, level);
}

void TStatsGatherer::ScanSpamFolder() {
  const int from = DateNumber(fromDate_);
  const int to = DateNumber(toDate_);
  for (const std::string& path : ScanTree(spamFolder_, "*.ZOK")) {
    const std::string name = std::filesystem::path(path).filename().string();
    const int fileDate = FileDateOfName(name);
    // The period is half-open: a file dated on fromDate is counted, one dated on toDate is left
    // for the next run.
    if (fileDate < from || fileDate >= to) continue;
    const auto bytes = ReadFileBytes(path);
    // One unreadable file ends the whole scan, discarding the entries gathered so far from the
    // mail.
    if (!bytes) throw EUnreadableMessageFile(path);
    entries_.push_back(EntryOfMessageLines(SplitLines(*bytes), name));
  }
}

void TStatsGatherer::Execute() {
  // Cleared so that a repeated Execute does not list messages twice.
  entries_.clear();
  try {
    ScanSpamFolder();
  } catch (const EUnreadableMessageFile&) {
    return;  // the period still counts as done: its owner records the to date
  }
  std::string mail;
  try {
    // MailDate, when set, replaces the mail date GetMailDate would give.
    mail = JoinLines(BuildStatsMail(facts_, fromDate_, toDate_, entries_, MailDate ? MailDate() : GetMailDate()));
  } catch (const std::exception&) {
    // No mail is sent in this case; only the Debug line reports it.
    CallDebug("TStatsGatherer failed while creating message?");
    return;
  }
  CallMessage(mail, 0);
}

}  // namespace korvant
