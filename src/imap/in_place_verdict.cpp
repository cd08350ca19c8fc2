/*
 * Reads the filter's verdict out of the X-KORVANT header lines at the top of a filtered message,
 * and writes it down in two places: as fields of a ledger row, and as escaped, bounded log text.
 * VerdictOfFilteredText collects the header lines, the indicators and the index taken from the
 * first status line. DescribeInRecord then copies these into a MoveRecord next to the message's
 * own Message-ID, From and Subject. LoggableText escapes each finding that CountedFindingsText
 * puts into the end of a log line.
 */
#include "imap/in_place_verdict.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace korvant {

namespace {

constexpr std::string_view kStatusHeader = "X-KORVANT-Status: ";
constexpr std::string_view kIndicatorHeader = "X-KORVANT-Indicator: ";

// "THIS MESSAGE IS ... (INDEX=12.40)" -> "12.40"; "(BLACKLISTED)" -> "BLACKLISTED".
std::string IndexOfStatus(const std::string& status) {
  // The last '(' and the last ')' are used, so "X (A) (INDEX=3.5)" yields "3.5". A missing
  // parenthesis, or a ')' before the '(', yields an empty index.
  const size_t open = status.rfind('(');
  const size_t close = status.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  std::string index = status.substr(open + 1, close - open - 1);
  // Six is the length of "INDEX=".
  if (index.starts_with("INDEX=")) index.erase(0, 6);
  return index;
}

}  // namespace

std::string CountedFindingsText(const StringList& networkFindings, const StringList& reputationFindings) {
  std::string text;
  for (const auto& [findings, heading] : {std::pair{&networkFindings, "; network results counted: "},
                                          std::pair{&reputationFindings, "; reputation database counted: "}}) {
    // The first finding of a list gets its heading and later ones get ", ", so {"a","b"} gives ";
    // network results counted: a, b". An empty list adds nothing.
    for (size_t i = 0; i < findings->size(); ++i) text += (i ? ", " : heading) + LoggableText((*findings)[i]);
  }
  return text;
}

std::string LoggableText(std::string_view text, size_t maxBytes) {
  std::string out;
  for (const char c : text) {
    // The limit is checked before each character, so an escape can run up to three bytes past
    // maxBytes. "..." is added only when input is left over.
    if (out.size() >= maxBytes) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t' || c == '\r' || c == '\n') {
      // A run of tabs and line breaks becomes one space, and one at the very start is dropped.
      if (!out.empty() && out.back() != ' ') out += ' ';  // a folded line reads as one
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      // "\xNN" plus its terminator is five bytes, which fits in eight.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

InPlaceVerdict VerdictOfFilteredText(const std::string& filteredText, SpamLevel level) {
  InPlaceVerdict verdict;
  verdict.judged = true;
  verdict.level = level;
  // The filter puts its lines on top, above the receipt lines and the message's own.
  std::string_view rest = filteredText;
  while (!rest.empty()) {
    // The min turns npos into the end for a last line with no newline.
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Collecting stops at the first line that is not the filter's own, or at a receipt line.
    if (!line.starts_with("X-KORVANT-") || line.starts_with("X-KORVANT-Received:")) break;
    verdict.headerLines.emplace_back(line);
    if (line.starts_with(kIndicatorHeader)) verdict.indicators.emplace_back(line.substr(kIndicatorHeader.size()));
    // Only the first status line sets the index.
    if (line.starts_with(kStatusHeader) && verdict.spamIndex.empty())
      verdict.spamIndex = IndexOfStatus(std::string(line.substr(kStatusHeader.size())));
    // The min keeps the last line, which has no newline, from stepping past the end.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return verdict;
}

void DescribeInRecord(MoveRecord& row, const std::string& text, const InPlaceVerdict& verdict) {
  row.messageId = FirstHeaderValue(text, "Message-ID");
  row.sender = FirstHeaderValue(text, "From");
  row.subject = FirstHeaderValue(text, "Subject");
  row.level = static_cast<int>(verdict.level);
  row.spamIndex = verdict.spamIndex;
  for (const std::string& indicator : verdict.indicators)
    row.indicators += (row.indicators.empty() ? "" : "; ") + indicator;
  row.headers = JoinLines(verdict.headerLines);
  // A trailing CRLF is cut, so the stored headers end at their last line.
  if (row.headers.ends_with("\r\n")) row.headers.resize(row.headers.size() - 2);
}

}  // namespace korvant
