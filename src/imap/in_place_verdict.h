// What the filter said about a message that stays on its IMAP server, and how that is written
// down: in the ledger's row of a move, and in one bounded log line.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"
#include "imap/imap_ledger.h"
#include "store/settings.h"

namespace korvant {

// What the filter said about one message that stays on its server.
struct InPlaceVerdict {
  bool judged = false;  // false: no filter ran (the log says why); the message stays
  SpamLevel level = SpamLevel::Clean;
  std::string spamIndex;  // as the status line gives it
  StringList indicators;
  StringList headerLines;  // the X-KORVANT lines the filter wrote
  // What network answers added to the index ("1.2.3.4 on SpamCop +2.00"): the part of a
  // verdict that `korvant filter` later may not see alike.
  StringList networkFindings;
  // What the reputation database (DATABASE.CFG) added: it learns from every message as it
  // passes, so its answer for a sender's domain changes, and the file `korvant filter` reads
  // is saved only now and then.
  StringList reputationFindings;
};

// A header value or a server's text as one bounded log line: control characters, quotes and
// backslashes escaped, at most `maxBytes` of it kept (then "...").
std::string LoggableText(std::string_view text, size_t maxBytes = 200);

// The end of a verdict's log line: "; network results counted: 1.2.3.4 on SpamCop +2.00, ...",
// then "; reputation database counted: ..."; empty when neither added anything.
std::string CountedFindingsText(const StringList& networkFindings, const StringList& reputationFindings);

// The verdict in a filtered message's own header lines.
InPlaceVerdict VerdictOfFilteredText(const std::string& filteredText, SpamLevel level);

// The message and its verdict as the ledger keeps them for the spam list: Message-ID, sender,
// subject, level, index, indicators and the X-KORVANT lines.
void DescribeInRecord(MoveRecord& row, const std::string& text, const InPlaceVerdict& verdict);

}  // namespace korvant
