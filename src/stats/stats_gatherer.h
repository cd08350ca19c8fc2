// TStatsGatherer: one statistics run. It lists the messages stored in SPAM/ during the
// period and hands the finished mail to its owner. A plain class: the owner runs Execute()
// on a worker thread (a counted one, at the lowest priority) and marshals both callbacks to
// its main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "stats/stats_mail.h"

namespace korvant {

class TStatsGatherer {
 public:
  using DebugCallback = std::function<void(const std::string& line)>;
  using MessageCallback = std::function<void(const std::string& messageText, int level)>;

  // `spamFolder` ends with a path separator; the dates are "yyyymmdd".
  TStatsGatherer(std::string spamFolder, std::string fromDate, std::string toDate, StatsMailFacts facts);

  DebugCallback Debug;      // a log line, the thread id already in front
  MessageCallback Message;  // the finished mail and level 0
  std::function<std::string()> MailDate;  // GetMailDate when empty

  // Scans, builds and sends the mail. A message file that cannot be read ends the run
  // without a mail; a mail that cannot be built is reported through Debug instead.
  // Throws ECallbackUnassigned when a callback it needs is empty.
  void Execute();

  const std::string& FromDate() const { return fromDate_; }
  const std::string& ToDate() const { return toDate_; }
  const std::vector<StatsEntry>& Entries() const { return entries_; }

 private:
  void ScanSpamFolder();
  void CallDebug(const std::string& text) const;
  void CallMessage(const std::string& text, int level) const;

  std::string spamFolder_;
  std::string fromDate_;
  std::string toDate_;
  StatsMailFacts facts_;
  std::vector<StatsEntry> entries_;
};

// The date a message file's name starts with, or 99999999 when its first 8 characters are
// not all digits (such a file never falls into a period).
int FileDateOfName(std::string_view fileName);

// A "yyyymmdd" text as an integer, 99999999 when it is not 8 digits.
int DateNumber(std::string_view yyyymmdd);

// Sender and subject of one stored message file's lines (the file as it is, not decrypted:
// an encrypted file shows "???" for both), with encoded words decoded.
StatsEntry EntryOfMessageLines(const StringList& lines, std::string_view fileName);

}  // namespace korvant
