// MIME parsing and text extraction: Subject, RawBody, Links, ContentTypes, the sender-type
// and recipient header lists, the Received headers and the Habeas mark.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "filter/analysis_limits.h"
#include "filter/mime_reader.h"
#include "filter/pattern_steps.h"
#include "filter/spam_filter.h"
#include "filter/text_extraction.h"
#include "learn/parsed_mime.h"

namespace korvant {

namespace {

constexpr std::string_view kTextType = "text/";
constexpr std::string_view kBase64Encoding = "base64";

constexpr std::string_view kLink =
    R"re(((https?|ftp)\:\/\/[A-Za-z0-9\?\.\,\&\#\;\:\=\/\@\%\(\)]+)|(mailto:[A-Za-z0-9\.\-\_\$]+\@[A-Za-z0-9\.\-\_]+))re";
// Unlike kLink it takes bare addresses too, and its URLs end before "%", "(" and ")".
// An address is only tried where its run of address characters begins (or where the search
// resumes): a match starting inside the run could start earlier, so it is never the leftmost.
constexpr std::string_view kLinkRemoval =
    R"re(((https?|ftp)\:\/\/[A-Za-z0-9\?\.\,\&\#\;\:\=\/\@]+)|((mailto:)*(\G|(?<![A-Za-z0-9\.\-\_\$]))[A-Za-z0-9\.\-\_\$]+\@[A-Za-z0-9\.\-\_]+))re";
constexpr std::string_view kUrlSeparator = "://";
constexpr size_t kLongestScheme = 5;  // "https"

constexpr size_t kFinalDotLine = 3;  // ".", CR, LF

// Tested in this order; the first that matches gives the value.
constexpr std::string_view kSenderHeaders[] = {
    "From", "Sender", "Reply-To", "ReplyTo", "ReceiptTo", "Receipt-To",
    "X-RCPT-TO", "RCPT-TO", "RCPTTO", "Return-Path", "ReturnPath",
};

// The published warrant mark, compared whole and case-sensitively.
constexpr std::string_view kHabeasMark[] = {
    "X-Habeas-SWE-1: winter into spring",
    "X-Habeas-SWE-2: brightly anticipated",
    "X-Habeas-SWE-3: like Habeas SWE (tm)",
    "X-Habeas-SWE-4: Copyright 2002 Habeas (tm)",
    "X-Habeas-SWE-5: Sender Warranted Email (SWE) (tm). The sender of this",
    "X-Habeas-SWE-6: email in exchange for a license for this Habeas",
    "X-Habeas-SWE-7: warrant mark warrants that this is a Habeas Compliant",
    "X-Habeas-SWE-8: Message (HCM) and not spam. Please report use of this",
    "X-Habeas-SWE-9: mark in spam to <http://www.habeas.com/report/>.",
};
constexpr size_t kHabeasLines = std::size(kHabeasMark);
constexpr std::string_view kHabeasStart = "X-Habeas-SWE-1: ";

enum class FoldedHeader { None, Received, Recipient };

struct FoldedHeaderName {
  std::string_view prefix;
  FoldedHeader kind;
};

constexpr FoldedHeaderName kFoldedHeaders[] = {
    {"Received: ", FoldedHeader::Received},
    {"To: ", FoldedHeader::Recipient},
    {"CC: ", FoldedHeader::Recipient},
    {"BCC: ", FoldedHeader::Recipient},
};

constexpr std::string_view kContinuationJoin = "  ";
constexpr double kHtmlOnlyWeight = 0.6;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool ContainsCaseless(std::string_view text, std::string_view part) {
  return LowerCase(text).find(LowerCase(part)) != std::string::npos;
}

void RecordContentType(TSpamFilter& filter, std::string_view value) {
  std::string type = LowerCase(value);
  type.resize(std::min(type.size(), type.find(';')));
  type.resize(std::min(type.size(), type.find(' ')));
  if (!type.empty()) filter.ContentTypes.push_back(std::move(type));
}

// The lines after the first empty one (none when there is no empty line), each ending in
// CR LF. The reader's lines are SplitLines' and a line starts where the rest is cut, so
// this is what joining the lines after the empty one gave, without a string per line.
std::string WithoutHeaderBlock(std::string_view text) {
  TextLineReader lines(text);
  for (std::string_view line; lines.Next(line);)
    if (line.empty()) return NormalizeLineEnds(std::string(text.substr(lines.Position())));
  return {};
}

// What the parts can add to RawBody at most (decoding only shortens a body): reserved at
// once, RawBody no longer grows by doubling and copying what it holds as parts are added.
size_t PartBytesAtMost(const MimeMessageText& mime) {
  size_t size = 0;
  for (const MimePartText& part : mime.Parts) size += part.Body.size() + 2;
  return size;
}

// True when the body was text.
bool AppendTopLevelBody(TSpamFilter& filter, MimeMessageText& mime) {
  if (!Contains(mime.ContentType, kTextType)) return false;
  // The same as joining its split lines; a body that has its breaks already is not copied.
  std::string text = NormalizeLineEnds(std::move(mime.Body));
  if (Contains(mime.TransferEncoding, kBase64Encoding))
    filter.RawBody += DecodeBase64Text(filter, text, false);
  else if (filter.RawBody.empty())
    filter.RawBody = std::move(text);  // the body is all of it: taken, not copied
  else
    filter.RawBody += text;
  return true;
}

// True when the last part was a text part.
bool AppendPartBodies(TSpamFilter& filter, const MimeMessageText& mime) {
  bool lastWasText = false;
  for (const MimePartText& part : mime.Parts) {
    RecordContentType(filter, part.ContentType);
    lastWasText = false;
    if (!part.ContentType.empty() && !Contains(part.ContentType, kTextType)) continue;
    if (!part.IsText) continue;
    lastWasText = true;
    const std::string withoutHeader = part.ContentType.empty() ? WithoutHeaderBlock(part.Body) : std::string();
    const std::string_view body = part.ContentType.empty() ? std::string_view(withoutHeader) : part.Body;
    const bool base64 = Contains(part.TransferEncoding, kBase64Encoding);
    const std::string decoded = base64 ? DecodeBase64Text(filter, body, false) : std::string();
    filter.RawBody += "\r\n";
    filter.RawBody += base64 ? std::string_view(decoded) : body;
  }
  return lastWasText;
}

// No letter or digit came out of the parts: take the raw body after the header instead.
// A plain scan for [a-zA-Z0-9]: removing every other byte with a pattern and testing the
// rest for emptiness gave the same answer at one search per byte.
void FallBackToRawBody(TSpamFilter& filter) {
  if (std::any_of(filter.RawBody.begin(), filter.RawBody.end(), IsAsciiLetterOrDigit)) return;

  filter.RawBody.clear();
  const std::string_view message = filter.MessageText;
  TextLineReader lines(message);
  bool base64 = false;
  size_t bodyStart = message.size();  // no empty line: no body
  for (std::string_view line; lines.Next(line);) {
    if (line.empty()) {
      bodyStart = lines.Position();
      break;
    }
    if (ContainsCaseless(line, "Content-Transfer-Encoding:") && ContainsCaseless(line, "Base64")) base64 = true;
  }
  std::string_view body = message.substr(bodyStart);
  body.remove_suffix(std::min(body.size(), kFinalDotLine));
  body = body.substr(0, kMaxAnalysedMessageBytes);  // as much as the MIME reader gets
  filter.RawBody = base64 ? DecodeBase64Text(filter, body, false) : std::string(body);
}

bool IsAddressByte(char c) {
  return IsAsciiWordByte(c) || c == '.' || c == '-' || c == '$';
}

// The first "://" and "@" at or after a position, each searched again only once the
// position has passed it: where a search from an earlier position found one, there is
// none between that position and it. A text of many addresses and no URL was searched to
// its end for "://" once for every address. `from` never goes back between calls.
class LinkMarkFinder {
 public:
  explicit LinkMarkFinder(std::string_view text) : text_(text) {}
  size_t NextUrlSeparator(size_t from) { return Next(kUrlSeparator, from, url_); }
  size_t NextAt(size_t from) { return Next("@", from, at_); }

 private:
  struct Found {
    bool searched = false;
    size_t position = 0;
  };
  size_t Next(std::string_view mark, size_t from, Found& found) {
    if (!found.searched || (found.position != std::string_view::npos && found.position < from))
      found = {true, text_.find(mark, from)};
    return found.position;
  }
  std::string_view text_;
  Found url_;
  Found at_;
};

// No kLinkRemoval match starts between `from` and this position (npos: none at all). A URL
// match holds "://" at most five bytes after its start, so none starts before the first
// "://" less five. An address match holds an "@" after a run of address bytes and "mailto:"
// prefixes; one using a later "@" than the first would have to run across the first, so none
// starts before the run that ends at the first "@". Searching from there changes no match:
// the \G the search then gives its first position only stands where the look-behind holds,
// or where the address half cannot match anyway.
size_t NextLinkStart(std::string_view text, LinkMarkFinder& marks, size_t from) {
  size_t bound = std::string_view::npos;
  if (const size_t url = marks.NextUrlSeparator(from); url != std::string_view::npos)
    bound = url >= from + kLongestScheme ? url - kLongestScheme : from;
  if (size_t start = marks.NextAt(from); start != std::string_view::npos) {
    while (start > from && (IsAddressByte(text[start - 1]) || text[start - 1] == ':')) --start;
    bound = std::min(bound, start);
  }
  return bound;
}

void CollectLinks(TSpamFilter& filter) {
  PatternModifiers modifiers;
  modifiers.s = false;
  PatternSteps steps(filter, modifiers);
  Pattern& re = steps.Object();
  re.SetExpression(kLink);
  std::unordered_set<std::string> known;  // Links holds lower-case texts only
  for (const std::string& link : filter.Links) known.insert(LowerCase(link));
  bool found = false;
  const std::string_view body = filter.RawBody;
  LinkMarkFinder marks(body);
  // NextLinkStart's bound holds for kLink too: its URLs hold "://" as kLinkRemoval's do, and
  // its addresses are kLinkRemoval's after "mailto:", whose bytes the bound walks back over.
  // kLink looks neither behind nor at \G, so a search from the bound finds what one from the
  // last match's end (never empty) would.
  for (size_t start = NextLinkStart(body, marks, 0); start != std::string_view::npos && re.Exec(body, start);
       start = NextLinkStart(body, marks, re.MatchPos() + re.MatchLen())) {
    found = true;
    std::string link = LowerCase(body.substr(re.MatchPos(), re.MatchLen()));
    if (known.insert(link).second) filter.Links.push_back(std::move(link));
    if (filter.Links.size() >= kMaxAnalysedLinks) break;
  }
  filter.WarnIfLimitHit(re);
  if (found) filter.RawBody = RemoveLinks(filter, filter.RawBody);
}

// `text` starts with the line that may open the mark.
bool HasHabeasMarkAt(std::string_view text) {
  TextLineReader lines(text);
  std::string_view line;
  for (std::string_view expected : kHabeasMark)
    if (!lines.Next(line) || line != expected) return false;
  return true;
}

// The line's first colon when it stands within `longest` bytes of its start. No header
// name sought here holds a colon, so a line opening with one of them and its colon has its
// first colon right after the name: only names of that length are compared, at most one
// of them matches, and a long line is not searched beyond the longest name.
size_t ColonWithin(std::string_view line, size_t longest) {
  return line.substr(0, longest + 1).find(':');
}

constexpr size_t kLongestSenderHeader =
    std::max_element(std::begin(kSenderHeaders), std::end(kSenderHeaders),
                     [](std::string_view a, std::string_view b) { return a.size() < b.size(); })->size();

std::string SenderHeaderValue(std::string_view line) {
  const size_t colon = ColonWithin(line, kLongestSenderHeader);
  if (colon == std::string_view::npos || line.substr(colon, 2) != ": ") return {};
  for (std::string_view name : kSenderHeaders) {
    if (name.size() == colon && EqualsCaseless(line.substr(0, colon), name)) return Trim(line.substr(colon + 1));
  }
  return {};
}

constexpr size_t kLongestFoldedHeader =
    std::max_element(std::begin(kFoldedHeaders), std::end(kFoldedHeaders),
                     [](const FoldedHeaderName& a, const FoldedHeaderName& b) { return a.prefix.size() < b.prefix.size(); })
        ->prefix.size() - 2;  // without ": "

// As with the sender names: the prefix's own colon is the line's first.
FoldedHeader FoldedHeaderOf(std::string_view line, std::string& value) {
  const size_t colon = ColonWithin(line, kLongestFoldedHeader);
  if (colon == std::string_view::npos) return FoldedHeader::None;
  for (const FoldedHeaderName& header : kFoldedHeaders) {
    if (header.prefix.size() == colon + 2 && StartsWithCaseless(line, header.prefix)) {
      value = Trim(line.substr(header.prefix.find(':') + 1));
      return header.kind;
    }
  }
  return FoldedHeader::None;
}

// The sender fields by their first line only, no unfolding.
void CollectSenderHeader(TSpamFilter& filter, std::string_view line, std::string_view fromLine) {
  if (!filter.HabeasMarked && StartsWithCaseless(line, kHabeasStart) && HasHabeasMarkAt(fromLine))
    filter.HabeasMarked = true;
  std::string value = SenderHeaderValue(line);
  if (!value.empty() && filter.SenderAddresses.size() < kMaxAnalysedSenderHeaders)
    filter.SenderAddresses.push_back(std::move(value));
}

// Received, To, CC and BCC with their continuation lines.
class FoldedHeaderCollector {
 public:
  explicit FoldedHeaderCollector(TSpamFilter& filter) : filter_(filter) {}

  void Add(std::string_view line) {
    if (line[0] == ' ' || line[0] == '\t') {
      if (collecting_ != FoldedHeader::None && value_.size() <= kMaxAnalysedHeaderValueBytes)
        value_.append(kContinuationJoin).append(line);
      return;
    }
    Finish();
    value_.clear();
    collecting_ = FoldedHeaderOf(line, value_);
  }

  void Finish() {
    if (collecting_ == FoldedHeader::None || value_.empty()) return;
    StringList& list = collecting_ == FoldedHeader::Received ? filter_.ReceivedHeaders : filter_.Recipients;
    if (list.size() < kMaxAnalysedFoldedHeaders) {
      LimitAnalysedText(value_, kMaxAnalysedHeaderValueBytes);
      list.push_back(NormalizeText(filter_, value_, false, true));
    }
    value_.clear();
  }

 private:
  TSpamFilter& filter_;
  FoldedHeader collecting_ = FoldedHeader::None;
  std::string value_;
};

// Both read the header lines up to the first empty one; they share one reading, neither
// looks at what the other fills.
void CollectHeaderLists(TSpamFilter& filter) {
  const std::string_view message = filter.MessageText;
  FoldedHeaderCollector folded(filter);
  TextLineReader lines(message);
  for (size_t start = 0;; start = lines.Position()) {
    std::string_view line;
    if (!lines.Next(line)) return;  // a folded header still open without an empty line is dropped
    if (line.empty()) {
      folded.Finish();
      return;
    }
    CollectSenderHeader(filter, line, message.substr(start));
    folded.Add(line);
  }
}

}  // namespace

std::string RemoveLinks(TSpamFilter& filter, std::string_view text) {
  PatternModifiers modifiers;
  modifiers.s = false;
  Pattern re(kLinkRemoval, modifiers);
  std::string result;
  result.reserve(text.size());
  size_t copied = 0;
  LinkMarkFinder marks(text);
  for (size_t start = NextLinkStart(text, marks, 0); start != std::string_view::npos && re.Exec(text, start);
       start = NextLinkStart(text, marks, copied)) {
    result.append(text, copied, re.MatchPos() - copied);
    copied = re.MatchPos() + re.MatchLen();  // every match takes at least "://" or "@"
  }
  filter.WarnIfLimitHit(re);
  result.append(text, copied);
  return result;
}

void GetTextContent(TSpamFilter& filter) {
  ProcScope proc(filter, "GetTextContent");
  filter.RawBody.clear();
  filter.BodyText.clear();
  const std::string_view message = std::string_view(filter.MessageText).substr(0, kMaxAnalysedMessageBytes);
  auto parsed = std::make_shared<const ParsedMime>(message);
  MimeMessageText mime = ReadMimeMessage(*parsed);
  if (filter.Switches.EnableBayesianFilter) filter.ParsedMessage = std::move(parsed);
  filter.Subject = mime.Subject;
  LimitAnalysedText(filter.Subject, kMaxAnalysedSubjectBytes);
  RecordContentType(filter, mime.ContentType);
  const bool bodyIsText = AppendTopLevelBody(filter, mime);
  filter.RawBody.reserve(filter.RawBody.size() + PartBytesAtMost(mime));
  const bool lastPartIsText = AppendPartBodies(filter, mime);
  // When the reader got a cut message, the text at its end was cut with it.
  const bool endCut = message.size() >= kMaxAnalysedMessageBytes && (mime.Parts.empty() ? bodyIsText : lastPartIsText);
  FallBackToRawBody(filter);
  filter.TextPartsCut = endCut || filter.RawBody.size() > kMaxAnalysedBodyBytes;
  LimitAnalysedText(filter.RawBody, kMaxAnalysedBodyBytes);
  filter.ExtractedBody = filter.RawBody;
  CollectLinks(filter);
}

void TSpamFilter::ParseParts() {
  ProcScope proc(*this, "ParseParts");
  GetTextContent(*this);
  ScanScripts(*this);
  CollectHeaderLists(*this);
}

void TSpamFilter::CheckParts() {
  ProcScope proc(*this, "CheckParts");
  if (IndexOfCaseless(ContentTypes, "text/html") >= 0 && IndexOfCaseless(ContentTypes, "text/plain") < 0) {
    Indicators.emplace_back(kHtmlOnlyIndicator);
    IncreaseIndex(kHtmlOnlyWeight, kHtmlOnlyIndicator);
  }
}

}  // namespace korvant
