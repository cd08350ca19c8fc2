// HTML analysis: RawBody to BodyText, rating the disguise met on the way (comments, invalid
// comments, linking images, invisible ink, Base64 runs, unknown tags, strange typing).
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/pattern_prefilter.h"
#include "filter/literal_1252.h"
#include "filter/pattern_steps.h"
#include "filter/spam_filter.h"
#include "filter/text_extraction.h"

namespace korvant {

namespace {

struct ReplaceRow {
  std::string_view pattern;
  std::string_view replacement;
};

// Every match adds a weight; the indicator stands once.
struct RatedPattern {
  std::string_view indicator;
  std::string_view pattern;
  double first;    // weight of the first match
  double further;  // weight of every further match
};

// The share of the text a removed construct made up.
struct SharePattern {
  std::string_view pattern;
  double factor;              // the share times this goes to the index
  std::string_view of;        // "Message consists NN" + this, above a tenth
  std::string_view name;      // of the rule, for the record of index changes
};

// ---- ScanScripts --------------------------------------------------------------------------

constexpr RatedPattern kScripts[] = {
    {"Message includes an embedded encrypted script",
     R"re(<\ *script[^>]*jscript.encode[^>]*>(.*)<[^\/]*/script[^>]*>)re", 1.5, 1.5},
    {"Message includes an embedded script", R"re(<\ *script[^>]*>(.*)<[^\/]*/script[^>]*>)re", 0.375, 0.375},
};

// ---- AnalyzeHTML --------------------------------------------------------------------------

// Written out: the rows' expressions are simple enough, and match at dozens of places in a
// quoted-printable body, where a search per match cost more than the scan.
bool IsByte(std::string_view text, size_t at, char c) { return at < text.size() && text[at] == c; }
// Caseless as the dialect is: no byte above 127 folds to an ASCII letter or digit.
bool IsCaseless(std::string_view text, size_t at, char upper) {
  return at < text.size() && (text[at] == upper || text[at] == static_cast<char>(upper | 0x20));
}

// "=0A" and its kin: "=" and two hex digits, letters of either case.
template <char High, char Low>
size_t EscapeAt(std::string_view text, size_t at) {
  return IsByte(text, at, '=') && IsCaseless(text, at + 1, High) && IsCaseless(text, at + 2, Low) ? 3 : 0;
}

bool IsBreakPairAt(std::string_view text, size_t at) {
  return (IsByte(text, at, '\r') && IsByte(text, at + 1, '\n')) || (IsByte(text, at, '\n') && IsByte(text, at + 1, '\r'));
}

// "=((\r\n)|(\n\r))"
size_t SoftBreakAt(std::string_view text, size_t at) { return IsByte(text, at, '=') && IsBreakPairAt(text, at + 1) ? 3 : 0; }

bool IsQuoteMark(char c) { return c == '>' || c == '|' || c == ':' || c == '#' || c == ' '; }

// "[\r\n][\>\|\:\#\ ]+"
size_t QuoteMarksAt(std::string_view text, size_t at) {
  if (!IsByte(text, at, '\r') && !IsByte(text, at, '\n')) return 0;
  size_t end = at + 1;
  while (end < text.size() && IsQuoteMark(text[end])) ++end;
  return end - at > 1 ? end - at : 0;
}

// "((\r\n)|(\n\r))+": both alternatives are two bytes, so greedy takes every pair in a row.
size_t BreakPairsAt(std::string_view text, size_t at) {
  size_t end = at;
  while (IsBreakPairAt(text, end)) end += 2;
  return end - at;
}

// Quoted-printable remnants and quoting.
constexpr WrittenOutRow kQuotedPrintable[] = {
    {R"re(=0A)re", "\n", "=", EscapeAt<'0', 'A'>},
    {R"re(=0D)re", "\r", "=", EscapeAt<'0', 'D'>},
    {R"re(=09)re", "\t", "=", EscapeAt<'0', '9'>},
    {R"re(=((\r\n)|(\n\r)))re", "", "=", SoftBreakAt},
    {R"re([\r\n][\>\|\:\#\ ]+)re", "", "\r\n", QuoteMarksAt},
    {R"re(((\r\n)|(\n\r))+)re", " ", "\r\n", BreakPairsAt},
    {R"re(=20)re", " ", "=", EscapeAt<'2', '0'>},
    {R"re(=3D)re", "=", "=", EscapeAt<'3', 'D'>},
    {R"re(this.{1,10}multi.{1,10}part.{1,10}message.{1,10}MIME.{1,10}\.)re", " ", "", nullptr},
};

constexpr std::string_view kInvisibleBlocks[] = {
    R"re(<\!(DOCTYPE).*?[\ \t\r\n]*.*?>)re",
    R"re(<[\s\/]*\s*(STYLE)\s*.*>.*<[\s\/]*\s*(STYLE)(\s*.*>|>))re",
    R"re(<[\s\/]*\s*(SCRIPT)\s*.*>.*<[\s\/]*\s*(SCRIPT)(\s*.*>|>))re",
    R"re(\<\!\-\-\[if.*?if\]\-\-\>)re",
};

constexpr SharePattern kComments = {R"re(\<\!\-\-.*?\-\-[\ \t\r\n]*\>)re", 1, "% of HTML-comments",
                                    "HTML-comment share"};
constexpr std::string_view kTitle = R"re(<[\s\/]*\s*(TITLE)\s*.*>.*<[\s\/]*\s*(TITLE)(\s*.*>|>))re";
constexpr SharePattern kInvalidComments = {R"re(<\!.*?[\ \t\r\n]*.*?>)re", 3, "% of invalid HTML-comments",
                                           "invalid HTML-comment share"};

const std::vector<ReplaceRow>& EntityRows() {
  // The blank after the backslash is the no-break space (A0).
  static const std::string noBreakBetweenTags = Literal1252(R"re(>((&nbsp;)|\ )<)re");
  static const std::vector<ReplaceRow> rows = {
      {noBreakBetweenTags, "><"},
      {R"re(&nbsp;)re", " "},
      {R"re(&([a-z]+|#x*[abcdef\d]*);)re", "?"},
  };
  return rows;
}

// A uuencoded block whose file name is one character long.
constexpr ReplaceRow kUuencoded = {R"re([\r\n]begin [0-9]* [a-z0-9\.\-\_][\r\n]+.+[\r\n]end[\r\n])re", "\r"};

constexpr RatedPattern kLinkingImages[] = {
    {"Message has linking image loaded from external source",
     R"re(<a[^"]+href[^=]*=[^"]*"(https?|ftp)\:\/\/[^"]+"[^>]*>.*<img[^"]+src[^=]*=[^"]*"(https?|ftp)\:\/\/[^"]+"[^>]*>.*</a>)re",
     2.25, 0.75},
    {"Message has linking image loaded from internal source",
     R"re(<a[^"]+href[^=]*=[^"]*"(https?|ftp)\:\/\/[^"]+"[^>]*>.*<img[^"]+src[^=]*=[^"]*"cls[^"]+"[^>]*>.*</a>)re",
     0.5, 0.75},
};

constexpr RatedPattern kInvisibleInk = {
    R"(Message uses "invisible ink" to confuse filters)",
    R"re(<[\s\/]*\s*(FONT).{1,10}COLOR.{1,10}?((#FFFFFF)|(WHITE)).{1,10}?>)re", 0.375, 0.05};

// ---- RemoveHTML ---------------------------------------------------------------------------

constexpr std::string_view kBase64Run = R"re(([a-zA-Z0-9\+\/\=]{15,}[\s]*)+)re";
// Where the next kBase64Run match starts: the first 15 Base64 characters in a row. Found by a
// byte-table search; kBase64Run itself then runs from there instead of from every byte.
constexpr std::string_view kBase64RunStart = R"re([a-zA-Z0-9\+\/\=]{15})re";
constexpr size_t kBase64RunStartLength = 15;
constexpr std::string_view kNotInDecodedRun = R"re([^a-zA-Z0-9\<\>\(\)\!\-\=\"\'\ \.\,\?\+\&\;])re";

constexpr ReplaceRow kLayoutTags[] = {
    {R"re(<(BR)\s*.*>)re", " "},
    {R"re(<[\s\/]*\s*(DIV|H[123456]|LI|OPTION|P|PRE|TABLE|TR)\s*.*>)re", " "},
    {R"re(<[\s\/]*\s*(\!DOCTYPE|DD|DEL|DFN|DIR|DL|DT)\s*.*>)re", ""},
};
constexpr std::string_view kXmlDeclaration = R"re(<[\s\/]*\s*([\!\?]XML)\s*.*>)re";
constexpr std::string_view kKnownTags[] = {
    R"re(<[\s\/]*\s*(ABBR|ACRONYM|ADDRESS|APPLET|AREA)\s*.*>)re",
    R"re(<[\s\/]*\s*(BASE|BASEFONT|BDO|BIG|BLOCKQUOTE|BODY|BUTTON)\s*.*>)re",
    R"re(<[\s\/]*\s*(CAPTION|CENTER|CITE|CODE|COL|COLGROUP)\s*.*>)re",
    R"re(<[\s\/]*\s*(EM|FIELDSET|FONT|FORM|FRAME|FRAMESET)\s*.*>)re",
    R"re(<[\s\/]*\s*(H[123456]|HEAD|HR|HTML)\s*.*>)re",
    R"re(<[\s\/]*\s*(IFRAME|IMG|INPUT|INS|ISINDEX)\s*.*>)re",
    R"re(<[\s\/]*\s*(KBD|LABEL|LEGEND|LINK)\s*.*>)re",
    R"re(<[\s\/]*\s*(MAP|MENU|META|NOFRAMES|NOSCRIPT)\s*.*>)re",
    R"re(<[\s\/]*\s*(OBJECT|OL|OPTGROUP)\s*.*>)re",
    R"re(<[\s\/]*\s*(PARAM|PRE)+\s*.*>)re",
    R"re(<[\s\/]*\s*(SAMP|SCRIPT|SELECT|SMALL|SPAN|STRIKE|STRONG|SUB|SUP)\s*.*>)re",
    R"re(<[\s\/]*\s*(TABLE|TBODY|TD|TEXTAREA|TFOOT|TH|THEAD|TR|TT)\s*.*>)re",
    R"re(<[\s\/]*\s*(UL|VAR)\s*.*>)re",
    R"re(<[\s\/]*\s*(A|B|I|P|Q|S|U)(\ \s*.*)*>)re",
};

constexpr double kAlternativeMarkupDivisor = 8;
constexpr double kHtmlOnlyMarkupDivisor = 2;
constexpr double kHtmlOnlyMarkupBase = 1.5;

constexpr std::string_view kBetweenTags = R"re(>[\s]+<)re";

// Office markup: a paired element first, then any single tag left.
constexpr std::string_view kOfficePairs[] = {
    R"re(<[\s\/]*\s*(O:(.*))>.+<[\s\/]*\s*(O:(.*?))>)re",
    R"re(<[\s\/]*\s*(W:(.*))>.+<[\s\/]*\s*(W:(.*?))>)re",
};
constexpr std::string_view kOfficeTags[] = {
    R"re(<[\s\/]*\s*(O:(.*))>)re",
    R"re(<[\s\/]*\s*(W:(.*))>)re",
};

constexpr std::string_view kUnknownTag = R"re(<[\s\/]*\s*[a-z0-9\=\"\'\;\ \t]{1,65}>)re";
constexpr std::string_view kUnknownTagIndicator = "Message has unknown HTML-tags as disguise";
constexpr double kUnknownTagsWithXml = 0.1;
constexpr double kUnknownTags = 0.25;

// Replaced by "$1", which keeps the word: the apostrophe after it goes. Written out
// (ApostropheAfterWordAt) as it is searched at every apostrophe of every body.
[[maybe_unused]] constexpr std::string_view kApostropheAfterWord = R"re((I|we|you|they|don|can|there)')re";
constexpr std::string_view kWordsBeforeApostrophe[] = {"I", "we", "you", "they", "don", "can", "there"};
constexpr ReplaceRow kWordJoins[] = {
    {R"re([\=\;\ \t]\,\.\-\_\+\?\!\~\*>)re", " "},
    {R"re(this.{1,10}multi.{1,5}part.{1,20}mime)re", " "},
};

constexpr std::string_view kStrangeTyping = R"re(\W*([a-z][-_\.\,\:\;\'\~\s]{1,3}){5,})re";
constexpr std::string_view kStrangeTypingIndicator = "S.T.R.A.N.G.E  T.Y.P.I.N.G  I.N  M.E.S.S.A.G.E  B.O.D.Y";
constexpr double kStrangeTypingWeight = 0.5;
// The "¤" is byte A4.
const std::string& StrangeRunPattern() {
  static const std::string pattern =
      Literal1252(R"re(([A-Za-z0-9][\.\,\:\;\~\-\_\*\+\#\¤\@\=\/\\\!\?]){2,}[A-Za-z0-9\ \t\r\n]*)re");
  return pattern;
}
constexpr std::string_view kNotPlainTyping = R"re([^A-Za-z0-9\ \t\r\n])re";
constexpr double kStrangeRunWeight = 0.15;

// ---- Fast exact tests ---------------------------------------------------------------------

// An expression that opens with "<" cannot match a text without one, and the pattern engine
// gives up on such a text at once (no search, no limit to run into). No removal or
// replacement of these steps writes a "<", so a text without one stays without.
constexpr bool OpensWithTag(std::string_view expression) {
  return expression.starts_with("<") || expression.starts_with("\\<");
}
template <typename Rows, typename PatternOf>
constexpr bool AllOpenWithTag(const Rows& rows, PatternOf patternOf) {
  for (const auto& row : rows)
    if (!OpensWithTag(patternOf(row))) return false;
  return true;
}
constexpr auto kItself = [](std::string_view pattern) { return pattern; };
constexpr auto kPatternField = [](const auto& row) { return row.pattern; };
static_assert(AllOpenWithTag(kScripts, kPatternField) && AllOpenWithTag(kLinkingImages, kPatternField) &&
              OpensWithTag(kInvisibleInk.pattern));
static_assert(AllOpenWithTag(kInvisibleBlocks, kItself) && OpensWithTag(kComments.pattern) && OpensWithTag(kTitle) &&
              OpensWithTag(kInvalidComments.pattern));
static_assert(AllOpenWithTag(kLayoutTags, kPatternField) && OpensWithTag(kXmlDeclaration) &&
              AllOpenWithTag(kKnownTags, kItself));
static_assert(AllOpenWithTag(kOfficePairs, kItself) && AllOpenWithTag(kOfficeTags, kItself) && OpensWithTag(kUnknownTag));

bool HasTagStart(std::string_view text) { return text.find('<') != std::string_view::npos; }

}  // namespace

ByteClass ByteClassOf(std::string_view expression, size_t times) {
  PatternModifiers caseless;
  caseless.i = true;
  Pattern re(expression, caseless);
  // The engine holds a one-class expression's bytes; a greedy repeat takes all `times` bytes
  // of a byte in the class whenever its counts allow that many.
  if (const ClassRun* run = re.OneClassRun(); run && !run->lazy && run->min <= times && times <= run->max)
    return run->bytes;
  ByteClass bytes{};
  for (size_t c = 0; c < bytes.size(); ++c) {
    const std::string repeated(times, static_cast<char>(c));
    bytes[c] = re.Exec(repeated) && re.MatchLen() == times;
  }
  return bytes;
}

namespace {

const ByteClass& Base64RunBytes() {
  static const ByteClass bytes = ByteClassOf(kBase64RunStart, kBase64RunStartLength);
  return bytes;
}

// kStrangeTyping's two classes, as they stand in it.
constexpr std::string_view kStrangeLetter = R"re([a-z])re";
constexpr std::string_view kStrangeMark = R"re([-_\.\,\:\;\'\~\s])re";
constexpr size_t kStrangeChain = 5;
constexpr size_t kStrangeMarksMax = 3;

}  // namespace

// Every run of kBase64RunStartLength bytes holds one of every kBase64RunStartLength-th bytes,
// so a probe that is no Base64 byte rules out every start up to it; only at a probe that is
// one are its neighbours read.
size_t FindBase64RunStart(std::string_view text, size_t from) {
  const ByteClass& isBase64 = Base64RunBytes();
  const auto in = [&](size_t at) { return isBase64[static_cast<uint8_t>(text[at])]; };
  while (from + kBase64RunStartLength <= text.size()) {
    const size_t probe = from + kBase64RunStartLength - 1;
    if (!in(probe)) {
      from = probe + 1;
      continue;
    }
    size_t start = probe;
    while (start > from && in(start - 1)) --start;
    size_t end = probe + 1;
    while (end < text.size() && end - start < kBase64RunStartLength && in(end)) ++end;
    if (end - start >= kBase64RunStartLength) return start;
    from = end + 1;  // text[end] is no Base64 byte: no run starts at or before it
  }
  return std::string_view::npos;
}

// A match of kStrangeTyping is a chain of at least five letters each followed by one to three
// marks (the last may be followed by more); its leading "\W*" may match nothing, so the chain
// alone decides. Classes are disjoint, so each letter's marks are the whole run after it.
bool MayTypeStrangely(std::string_view text) {
  static const ByteClass letters = ByteClassOf(kStrangeLetter, 1);
  static const ByteClass marks = ByteClassOf(kStrangeMark, 1);
  size_t chain = 0;
  for (size_t i = 0; i < text.size();) {
    if (!letters[static_cast<uint8_t>(text[i])]) {
      chain = 0;
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && marks[static_cast<uint8_t>(text[end])]) ++end;
    const size_t markCount = end - i - 1;
    if (markCount == 0) {
      chain = 0;
    } else {
      if (++chain >= kStrangeChain) return true;
      if (markCount > kStrangeMarksMax) chain = 0;
    }
    i = end;
  }
  return false;
}

namespace {

// The next byte of `starts` (one or two bytes) at or after `from`, npos if none. Each byte's
// next place is kept, so no stretch of the text is searched twice for the same byte.
class StartFinder {
 public:
  StartFinder(std::string_view text, std::string_view starts) : text_(text), starts_(starts) {}
  size_t Next(size_t from) {
    size_t nearest = std::string_view::npos;
    for (size_t i = 0; i < starts_.size(); ++i) {
      if (!known_[i] || next_[i] < from) {
        next_[i] = text_.find(starts_[i], from);
        known_[i] = true;
      }
      nearest = std::min(nearest, next_[i]);
    }
    return nearest;
  }

 private:
  std::string_view text_;
  std::string_view starts_;
  std::array<size_t, 2> next_{};
  std::array<bool, 2> known_{};
};

}  // namespace

// Left to right, each search on from the end of the last match, as the pattern engine
// replaces; the text is rebuilt only when something matched.
void ReplaceWrittenOut(std::string& text, std::string_view starts, MatchAtFunction matchAt,
                       std::string_view replacement) {
  StartFinder finder(text, starts);
  std::string out;
  size_t copied = 0;
  for (size_t at = finder.Next(0); at != std::string_view::npos; at = finder.Next(at)) {
    const size_t length = matchAt(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    out.append(text, copied, at - copied).append(replacement);
    at += length;
    copied = at;
  }
  if (copied == 0) return;
  out.append(text, copied);
  text = std::move(out);
}

std::span<const WrittenOutRow> QuotedPrintableRows() { return kQuotedPrintable; }

namespace {

// Caseless for the ASCII letters of `word`: only a letter's byte ORed with 0x20 gives a
// lower-case letter, and no byte above 127 folds to one in the dialect.
bool WordEndsAt(std::string_view text, size_t end, std::string_view word) {
  if (end < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if ((text[end - word.size() + i] | 0x20) != (word[i] | 0x20)) return false;
  return true;
}

// The match of kApostropheAfterWord that ends at the apostrophe at `at`, seen from that
// apostrophe: a word is letters only, so it never reaches back into an earlier match, and
// which word matched does not matter, as "$1" keeps whichever it was.
size_t ApostropheAfterWordAt(std::string_view text, size_t at) {
  if (!IsByte(text, at, '\'')) return 0;
  for (std::string_view word : kWordsBeforeApostrophe)
    if (WordEndsAt(text, at, word)) return 1;
  return 0;
}

}  // namespace

void RemoveApostrophesAfterWords(std::string& text) { ReplaceWrittenOut(text, "'", ApostropheAfterWordAt, ""); }

namespace {

void ReplaceQuotedPrintable(PatternSteps& re, std::string& text, const WrittenOutRow& row) {
  if (row.matchAt != nullptr) {
    ReplaceWrittenOut(text, row.starts, row.matchAt, row.replacement);
    return;
  }
  re.Replace(text, row.pattern, row.replacement);
}

// ---- Steps --------------------------------------------------------------------------------

// Hyperscan looks first: few bodies hold what these patterns seek, and PCRE2 takes long to be sure.
void RateMatches(TSpamFilter& filter, PatternSteps& re, std::string_view text, const RatedPattern& row) {
  if (!HasTagStart(text)) return;
  if (!PatternPrefilter::MayMatch(row.pattern, re.Modifiers().i, text)) return;
  const size_t matches = re.CountMatches(text, row.pattern);
  if (matches == 0) return;
  if (IndexOfCaseless(filter.Indicators, row.indicator) < 0) filter.Indicators.emplace_back(row.indicator);
  filter.IncreaseIndex(row.first, row.indicator);
  for (size_t i = 1; i < matches; ++i) filter.IncreaseIndex(row.further, row.indicator);
}

void RateShare(TSpamFilter& filter, PatternSteps& re, const SharePattern& row) {
  const size_t before = filter.RawBody.size();
  re.Remove(filter.RawBody, row.pattern);
  const size_t after = filter.RawBody.size();
  if (after >= before) return;
  const double share = static_cast<double>(before - after) / static_cast<double>(before);
  filter.IncreaseIndex(share * row.factor, row.name);
  // The integer part of share x 100 in whole numbers: 29 of 100 is 29 %, where the double
  // 0.29 x 100 gives 28.999...
  const size_t percent = (before - after) * 100 / before;
  if (share > 0.1) filter.Indicators.push_back("Message consists " + std::to_string(percent) + std::string(row.of));
}

// Every run of 15 or more Base64 characters moves, decoded, to the end of BodyText. No match
// can start before the blank that replaced the last run, so the search goes on from there.
void MoveBase64Runs(TSpamFilter& filter, PatternSteps& steps) {
  steps.Modifiers().g = true;
  PatternSteps keep(filter, steps.Modifiers());
  Pattern& re = steps.Object();
  re.SetExpression(kBase64Run);
  std::string text = filter.BodyText;  // the unsearched rest, decoded runs appended
  std::string done;                    // before the search position, runs replaced
  size_t from = 0;
  size_t start = 0;
  while ((start = FindBase64RunStart(text, from)) != std::string_view::npos && re.Exec(text, start)) {
    const size_t at = re.MatchPos();
    const size_t end = at + re.MatchLen();
    std::string decoded = DecodeBase64Text(filter, re.Match(), true);
    keep.Remove(decoded, kNotInDecodedRun);
    done.append(text, from, at - from);
    done += ' ';
    text += ' ';
    text += decoded;
    from = end;
  }
  filter.WarnIfLimitHit(re);
  done.append(text, from);
  filter.BodyText = std::move(done);
}

struct TagsRemoved {
  bool any = false;  // some tag went: the text had markup
  bool xml = false;  // an XML declaration was among them
};

// Every tag is longer than the blank that may replace it, so a removal shows in the length.
TagsRemoved RemoveTags(TSpamFilter& filter, PatternSteps& re) {
  const size_t before = filter.BodyText.size();
  re.Modifiers().g = false;
  if (!HasTagStart(filter.BodyText)) return {};
  for (const ReplaceRow& row : kLayoutTags) re.Replace(filter.BodyText, row.pattern, row.replacement);
  const bool xml = re.Matches(filter.BodyText, kXmlDeclaration);
  if (xml) re.Remove(filter.BodyText, kXmlDeclaration);
  for (std::string_view tag : kKnownTags) re.Remove(filter.BodyText, tag);
  return {filter.BodyText.size() < before, xml};
}

// True when the halves of the body are to be compared: markup was removed from a message
// that has a plain version too. A plain-text message is shorter now only because its long
// words moved to the end, which says nothing about two versions of one text.
bool RateMarkupShare(TSpamFilter& filter, bool markupRemoved) {
  if (filter.BodyText.size() >= filter.RawBody.size()) return false;
  const double share = static_cast<double>(filter.RawBody.size() - filter.BodyText.size()) /
                       static_cast<double>(filter.RawBody.size());
  if (IndexOfCaseless(filter.Indicators, kHtmlOnlyIndicator) < 0) {
    filter.IncreaseIndex(share / kAlternativeMarkupDivisor, "markup share");
    return markupRemoved;
  }
  filter.IncreaseIndex(share / kHtmlOnlyMarkupDivisor + kHtmlOnlyMarkupBase, "markup share of an HTML-only posting");
  return false;
}

void RemoveOfficeMarkup(PatternSteps& re, std::string& text) {
  if (!HasTagStart(text)) return;
  for (std::string_view pair : kOfficePairs)
    if (re.Matches(text, pair)) re.Remove(text, pair);
  for (std::string_view tag : kOfficeTags) re.Remove(text, tag);
}

void RateUnknownTags(TSpamFilter& filter, PatternSteps& re, bool xml) {
  if (!HasTagStart(filter.BodyText)) return;
  if (!re.Matches(filter.BodyText, kUnknownTag)) return;
  re.Remove(filter.BodyText, kUnknownTag);
  if (xml) {
    filter.DecreaseIndex(kUnknownTagsWithXml, "unknown tags beside an XML declaration");
    return;
  }
  filter.IncreaseIndex(kUnknownTags, kUnknownTagIndicator);
  filter.Indicators.emplace_back(kUnknownTagIndicator);
}

// Each run of letters joined by marks loses its marks in place. A cleaned run can start a
// new match ("c!d!e" after "a.b.c."), so the search resumes at the cleaned run's start;
// nothing before it can match any more. Its own guard: a failure ends only this loop.
void CleanStrangeRuns(TSpamFilter& filter, PatternSteps& steps) {
  steps.Modifiers().g = true;
  Pattern& re = steps.Object();
  re.SetExpression(StrangeRunPattern());
  Pattern plain(kNotPlainTyping);
  std::string text = filter.BodyText;  // from `from` on: the text still to search
  std::string done;
  size_t from = 0;
  try {
    while (re.Exec(text, from)) {
      filter.IncreaseIndex(kStrangeRunWeight, "strangely typed run cleaned");
      const size_t at = re.MatchPos();
      const size_t end = at + re.MatchLen();
      const std::string cleaned = plain.Replace(re.Match(), "");
      done.append(text, from, at - from);
      from = end - cleaned.size();  // the cleaned run, right-aligned over the old one
      text.replace(from, cleaned.size(), cleaned);
    }
    filter.WarnIfLimitHit(re);
  } catch (...) {
    // An exception ends this loop only; RemoveHTML goes on with what was cleaned.
  }
  done.append(text, from);
  filter.BodyText = std::move(done);
}

}  // namespace

void ScanScripts(TSpamFilter& filter) {
  PatternModifiers modifiers;
  modifiers.i = true;
  modifiers.g = false;
  PatternSteps re(filter, modifiers);
  for (const RatedPattern& row : kScripts) {
    RateMatches(filter, re, filter.RawBody, row);
    re.Remove(filter.RawBody, row.pattern);
  }
}

void AnalyzeHTML(TSpamFilter& filter, PatternSteps& re) {
  std::string& raw = filter.RawBody;
  re.Modifiers().i = true;
  re.Modifiers().s = true;
  re.Modifiers().g = true;
  for (const WrittenOutRow& row : kQuotedPrintable) ReplaceQuotedPrintable(re, raw, row);

  re.Modifiers().g = false;
  if (HasTagStart(raw)) {
    for (std::string_view block : kInvisibleBlocks) re.Remove(raw, block);
    RateShare(filter, re, kComments);
    re.Remove(raw, kTitle);
    RateShare(filter, re, kInvalidComments);
  }

  for (const ReplaceRow& row : EntityRows()) re.Replace(raw, row.pattern, row.replacement);
  re.Replace(raw, kUuencoded.pattern, kUuencoded.replacement);

  // Lower-case links are gone from RawBody by now; the linking images are sought where they stand.
  for (const RatedPattern& row : kLinkingImages) RateMatches(filter, re, filter.ExtractedBody, row);
  filter.BodyText = raw;
  RateMatches(filter, re, filter.BodyText, kInvisibleInk);
}

void TSpamFilter::RemoveHTML() {
  ProcScope proc(*this, "RemoveHTML");
  CleanTypos(true);
  PatternSteps re(*this);
  AnalyzeHTML(*this, re);
  MoveBase64Runs(*this, re);
  const TagsRemoved tags = RemoveTags(*this, re);
  const bool alternative = RateMarkupShare(*this, tags.any);

  RawBodyUnflattened = RawBody;
  RawBody = NormalizeText(*this, RawBody, false, false);
  if (HasTagStart(RawBody)) re.Replace(RawBody, kBetweenTags, "><");  // needs a "<" as well
  RemoveOfficeMarkup(re, BodyText);
  RateUnknownTags(*this, re, tags.xml);
  RemoveApostrophesAfterWords(BodyText);  // kApostropheAfterWord
  for (const ReplaceRow& row : kWordJoins) re.Replace(BodyText, row.pattern, row.replacement);

  // Asked of every body, and rarely there: the exact byte scan answers most without PCRE2.
  if (MayTypeStrangely(BodyText) &&
      MatchRule(kStrangeTyping, BodyText, 0, kStrangeTypingIndicator)) {
    IncreaseIndex(kStrangeTypingWeight, kStrangeTypingIndicator);
    CleanStrangeRuns(*this, re);
  }
  BodyTextUnflattened = BodyText;
  BodyText = NormalizeText(*this, BodyText, true, false);
  // Halves cut by the analysis limit differ however alike the versions are.
  if (alternative && !TextPartsCut) CheckAlternativeMatch(*this);
}

}  // namespace korvant
