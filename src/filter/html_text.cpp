// HTML analysis: RawBody to BodyText, rating the disguise met on the way (comments, invalid
// comments, linking images, invisible ink, Base64 runs, unknown tags, strange typing).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_class_mask.h"
#include "base/pattern_prefilter.h"
#include "base/text.h"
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

// "&nbsp;", caseless.
size_t NoBreakSpaceEntityAt(std::string_view text, size_t at) {
  return IsByte(text, at, '&') && IsCaseless(text, at + 1, 'N') && IsCaseless(text, at + 2, 'B') &&
                 IsCaseless(text, at + 3, 'S') && IsCaseless(text, at + 4, 'P') && IsByte(text, at + 5, ';')
             ? 6
             : 0;
}

// ">((&nbsp;)|\xA0)<": no byte folds to or from A0.
size_t NoBreakBetweenTagsAt(std::string_view text, size_t at) {
  if (!IsByte(text, at, '>')) return 0;
  const size_t space = IsByte(text, at + 1, '\xA0') ? 1 : NoBreakSpaceEntityAt(text, at + 1);
  return space != 0 && IsByte(text, at + 1 + space, '<') ? space + 2 : 0;
}

bool IsAsciiLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool IsX(char c) { return (c | 0x20) == 'x'; }

size_t RunEnd(std::string_view text, size_t at, bool (*inRun)(char)) {
  while (at < text.size() && inRun(text[at])) ++at;
  return at;
}

// "&([a-z]+|#x*[abcdef\d]*);", caseless. No run can give back a byte to what follows it:
// the letters and the hex digits none to ";", the x's none to the hex digits (an x is none
// of them). So a match is each run taken whole and a ";" after the last.
size_t EntityAt(std::string_view text, size_t at) {
  if (!IsByte(text, at, '&')) return 0;
  size_t end = RunEnd(text, at + 1, IsAsciiLetter);
  if (end == at + 1) {
    if (!IsByte(text, end, '#')) return 0;
    end = RunEnd(text, RunEnd(text, end + 1, IsX), IsHexDigit);
  }
  return IsByte(text, end, ';') ? end + 1 - at : 0;
}

const std::vector<WrittenOutRow>& Entities() {
  // The blank after the backslash is the no-break space (A0).
  static const std::string noBreakBetweenTags = Literal1252(R"re(>((&nbsp;)|\ )<)re");
  static const std::vector<WrittenOutRow> rows = {
      {noBreakBetweenTags, "><", ">", NoBreakBetweenTagsAt},
      {R"re(&nbsp;)re", " ", "&", NoBreakSpaceEntityAt},
      {R"re(&([a-z]+|#x*[abcdef\d]*);)re", "?", "&", EntityAt},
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

constexpr bool AllOpenWith(const auto& rows, std::string_view opening) {
  for (const auto& row : rows)
    if (!row.pattern.starts_with(opening)) return false;
  return true;
}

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

// kStrangeTyping's two classes, as they stand in it.
constexpr std::string_view kStrangeLetter = R"re([a-z])re";
constexpr std::string_view kStrangeMark = R"re([-_\.\,\:\;\'\~\s])re";
constexpr size_t kStrangeChain = 5;
constexpr size_t kStrangeMarksMax = 3;

}  // namespace

// Sought a block of bytes at a time, as the engine seeks a run of one class.
size_t FindBase64RunStart(std::string_view text, size_t from) {
  static const ByteClassMask mask(ByteClassOf(kBase64RunStart, kBase64RunStartLength));
  return FindRunStart(mask, text, from, kBase64RunStartLength);
}

namespace {

const ByteClass& StrangeLetters() {
  static const ByteClass letters = ByteClassOf(kStrangeLetter, 1);
  return letters;
}
const ByteClass& StrangeMarks() {
  static const ByteClass marks = ByteClassOf(kStrangeMark, 1);
  return marks;
}

// A match of kStrangeTyping is a chain of at least five letters each followed by one to three
// marks (the last may be followed by more); its leading "\W*" may match nothing, so the chain
// alone decides. Classes are disjoint, so each letter's marks are the whole run after it.
bool HoldsStrangeChain(std::string_view text) {
  const ByteClass& letters = StrangeLetters();
  const ByteClass& marks = StrangeMarks();
  const auto isLetter = [&](size_t at) { return letters[static_cast<uint8_t>(text[at])]; };
  size_t chain = 0;
  for (size_t i = 0; i < text.size();) {
    if (!isLetter(i)) {
      chain = 0;
      ++i;
      continue;
    }
    // A letter followed by a letter has no marks and ends the chain: of a run of letters
    // only the last can go on one.
    if (i + 1 < text.size() && isLetter(i + 1)) {
      chain = 0;
      for (++i; i + 1 < text.size() && isLetter(i + 1);) ++i;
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

// A chain is told by the bytes from its first letter to the first mark after its fifth (what
// stands before the first letter does not matter): 10 to 18 bytes, each a letter or a mark,
// no two letters side by side and no four marks in a row. So four bytes in a row breaking
// that rule out every chain holding them all, and every chain holds the four bytes from the
// first probe at or after its start when probes stand 7 apart; only around a probe not ruled
// out is the chain sought. In running text most probes hold two letters side by side, so
// most bytes are never read.
constexpr size_t kShortestChainBytes = 2 * kStrangeChain;
constexpr size_t kLongestChainBytes = (kStrangeChain - 1) * (1 + kStrangeMarksMax) + 2;
constexpr size_t kChainProbeBytes = 4;
constexpr size_t kChainProbeStep = kShortestChainBytes - kChainProbeBytes + 1;
static_assert(kChainProbeBytes == kStrangeMarksMax + 1);

enum ChainByte : uint8_t { kChainMark = 1, kChainLetter = 2, kChainBreak = 4 };

const std::array<uint8_t, 256>& ChainBytes() {
  static const std::array<uint8_t, 256> kinds = [] {
    std::array<uint8_t, 256> made{};
    for (size_t c = 0; c < made.size(); ++c)
      made[c] = StrangeLetters()[c] ? kChainLetter : StrangeMarks()[c] ? kChainMark : kChainBreak;
    return made;
  }();
  return kinds;
}

// Whether a chain may hold the four bytes from `at` on.
bool ChainMayHold(const std::array<uint8_t, 256>& kinds, std::string_view text, size_t at) {
  const uint8_t a = kinds[static_cast<uint8_t>(text[at])];
  const uint8_t b = kinds[static_cast<uint8_t>(text[at + 1])];
  const uint8_t c = kinds[static_cast<uint8_t>(text[at + 2])];
  const uint8_t d = kinds[static_cast<uint8_t>(text[at + 3])];
  const uint8_t any = a | b | c | d;
  const uint8_t lettersSideBySide = (a & b) | (b & c) | (c & d);
  return (any & kChainBreak) == 0 && (any & kChainLetter) != 0 && (lettersSideBySide & kChainLetter) == 0;
}

}  // namespace

bool MayTypeStrangely(std::string_view text) {
  const std::array<uint8_t, 256>& kinds = ChainBytes();
  // A chain starting in [probe - kChainProbeStep + 1, probe] holds the probe's four bytes and
  // ends within kLongestChainBytes of its start.
  for (size_t probe = kChainProbeStep - 1; probe + kChainProbeBytes <= text.size(); probe += kChainProbeStep) {
    if (!ChainMayHold(kinds, text, probe)) continue;
    const size_t from = probe + 1 - kChainProbeStep;
    if (HoldsStrangeChain(text.substr(from, probe + kLongestChainBytes - from))) return true;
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

// As ReplaceWrittenOut, written over the text itself: a match is never empty, so a
// replacement of at most one byte never outgrows it, and writing stays behind reading. The
// bytes before a start may already be overwritten, so `matchAt` must not read them.
void ReplaceWrittenOutInPlace(std::string& text, std::string_view starts, MatchAtFunction matchAt,
                              std::string_view replacement) {
  if (replacement.size() > 1) {
    ReplaceWrittenOut(text, starts, matchAt, replacement);
    return;
  }
  StartFinder finder(text, starts);
  size_t kept = 0;  // text[0, kept) is the result so far
  size_t read = 0;  // text[read, ...) is still as it was
  for (size_t at = finder.Next(0); at != std::string_view::npos; at = finder.Next(at)) {
    const size_t length = matchAt(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    std::memmove(text.data() + kept, text.data() + read, at - read);
    kept += at - read;
    if (!replacement.empty()) text[kept++] = replacement[0];
    at += length;
    read = at;
  }
  if (read == 0) return;
  std::memmove(text.data() + kept, text.data() + read, text.size() - read);
  text.resize(kept + text.size() - read);
}

std::span<const WrittenOutRow> QuotedPrintableRows() { return kQuotedPrintable; }
std::span<const WrittenOutRow> EntityRows() { return Entities(); }

namespace {

// Every byte a match of a line-break row holds or a replacement writes; any other byte is
// never read into a match and stays where it is.
bool IsLineBreakRowByte(char c) { return c == '=' || c == '\r' || c == '\n' || IsQuoteMark(c); }
const ByteClass& LineBreakRowBytes() {
  static const ByteClass bytes = [] {
    ByteClass made{};
    for (size_t c = 0; c < made.size(); ++c) made[c] = IsLineBreakRowByte(static_cast<char>(c));
    return made;
  }();
  return bytes;
}

// Each match of `row` in bytes[0, size) replaced, left to right, over the bytes themselves (a
// replacement is at most one byte, a match at least one); gives the size left.
size_t ReplaceInRun(const WrittenOutRow& row, char* bytes, size_t size) {
  const std::string_view run(bytes, size);
  // Held apart from the row: a byte written through `bytes` might alias them otherwise.
  const char firstStart = row.starts[0];
  const char secondStart = row.starts.back();
  const bool replaced = !row.replacement.empty();
  const char replacement = replaced ? row.replacement[0] : '\0';
  size_t kept = 0;
  for (size_t at = 0; at < size;) {
    const char c = bytes[at];
    const size_t length = c == firstStart || c == secondStart ? row.matchAt(run, at) : 0;
    if (length == 0) {
      bytes[kept++] = c;
      ++at;
      continue;
    }
    if (replaced) bytes[kept++] = replacement;
    at += length;
  }
  return kept;
}

}  // namespace

bool IsLineBreakRow(const WrittenOutRow& row) {
  return row.replacement.size() <= 1 &&
         (row.matchAt == SoftBreakAt || row.matchAt == QuoteMarksAt || row.matchAt == BreakPairsAt);
}

// The line-break rows one after the other, run by run. A match holds only line-break row
// bytes and ends before any other byte, which no row removes or writes, so a maximal run of
// those bytes comes out of the rows as it would alone, and the rows' matches in the text are
// those in its runs. Every match starts at a line break, or at the "=" right before one; so
// a run is taken from its first line break (or that "="): the bytes before can be no part of
// a match, and a run without a line break holds none.
void ReplaceLineBreakRowsInPlace(std::string& text, std::span<const WrittenOutRow> rows) {
  const ByteClass& isRowByte = LineBreakRowBytes();
  char* const bytes = text.data();
  StartFinder lineBreaks(text, "\r\n");
  size_t kept = 0;  // bytes[0, kept) is the result so far
  size_t read = 0;  // bytes[read, ...) is still as it was
  for (size_t at = lineBreaks.Next(0); at != std::string::npos; at = lineBreaks.Next(at)) {
    const size_t start = at > read && bytes[at - 1] == '=' ? at - 1 : at;
    size_t end = at + 1;
    bool holdsEquals = start != at;
    for (; end < text.size() && isRowByte[static_cast<uint8_t>(bytes[end])]; ++end) holdsEquals |= bytes[end] == '=';
    if (kept != read) std::memmove(bytes + kept, bytes + read, end - read);
    kept += start - read;
    size_t size = end - start;
    for (const WrittenOutRow& row : rows) {
      if (row.starts == "=" && !holdsEquals) continue;  // nowhere to start, and no row writes a "="
      size = ReplaceInRun(row, bytes + kept, size);
    }
    kept += size;
    read = at = end;
  }
  if (kept == read) return;
  std::memmove(bytes + kept, bytes + read, text.size() - read);
  text.resize(kept + text.size() - read);
}

// A written-out row of an escape, "=" and two letters or digits (so the expression is those
// bytes as they stand), replaced by one byte.
bool IsEscapeRow(const WrittenOutRow& row) {
  return row.starts == "=" && row.replacement.size() == 1 && row.pattern.size() == 3 && row.pattern[0] == '=' &&
         IsAsciiLetterOrDigit(row.pattern[1]) && IsAsciiLetterOrDigit(row.pattern[2]) && row.matchAt != nullptr;
}

// Escape rows one after the other, in one scan: a match holds its "=" only at its start, so
// no two matches overlap, and no replacement of the rows standing side by side ("\n", "\r",
// "\t"; " ", and "=" from the last row, which no later one reads) is part of a later row's
// match, so each row finds what it found in the text before any row ran; the scan takes
// them all left to right. A row's two letters or digits after its "=" are compared in place
// (caseless, as the dialect is for ASCII: no byte above 127 folds to one) rather than
// through its match function, which a quoted-printable body would call at nearly every "=".
void ReplaceEscapesInPlace(std::string& text, std::span<const WrittenOutRow> rows) {
  const auto matches = [&](const WrittenOutRow& row, size_t at) {
    return at + 2 < text.size() && AsciiLower(text[at + 1]) == AsciiLower(row.pattern[1]) &&
           AsciiLower(text[at + 2]) == AsciiLower(row.pattern[2]);
  };
  constexpr size_t kEscapeLength = 3;
  size_t kept = 0;  // text[0, kept) is the result so far
  size_t read = 0;  // text[read, ...) is still as it was
  for (size_t at = text.find('='); at != std::string::npos; at = text.find('=', at)) {
    const WrittenOutRow* matched = nullptr;
    for (const WrittenOutRow& row : rows) {
      if (matches(row, at)) {
        matched = &row;
        break;
      }
    }
    if (matched == nullptr) {
      ++at;
      continue;
    }
    std::memmove(text.data() + kept, text.data() + read, at - read);
    kept += at - read;
    text[kept++] = matched->replacement[0];
    at += kEscapeLength;
    read = at;
  }
  if (read == 0) return;
  std::memmove(text.data() + kept, text.data() + read, text.size() - read);
  text.resize(kept + text.size() - read);
}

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

// ---- The known-tag rows as byte scans -----------------------------------------------------
//
// Under i, s and lazy quantifiers every row reads: "<", blanks and slashes where the row has
// "[\s\/]*\s*", one of its names as a prefix ("<Pxyz>" is a P, caseless), and everything up
// to the first ">" after it, whichever name matched, since no name holds a ">". The one-letter
// row wants the letter followed by " " or ">". The scans take their names from the expressions.

struct TagScan {
  bool blanksBeforeName = false;
  bool blankOrCloseAfterName = false;
  std::vector<std::string> names;
  ByteClass nameStarts{};  // the first bytes of the names, either case
};

constexpr std::string_view kBlanksBeforeName = R"re(<[\s\/]*\s*()re";
constexpr std::string_view kBareName = "<(";
constexpr std::string_view kAnythingAfterName[] = {R"re(\s*.*>)re", R"re(+\s*.*>)re"};
constexpr std::string_view kBlankOrCloseAfterName = R"re((\ \s*.*)*>)re";

// "H[123456]" stands for H1 to H6, "\!" for "!".
std::vector<std::string> ExpandName(std::string_view alternative) {
  std::vector<std::string> names = {""};
  for (size_t i = 0; i < alternative.size(); ++i) {
    std::string choices;
    if (alternative[i] == '[') {
      const size_t close = alternative.find(']', i);
      for (size_t k = i + 1; k < close; ++k) {
        if (alternative[k] == '\\') ++k;
        choices += alternative[k];
      }
      i = close;
    } else {
      if (alternative[i] == '\\') ++i;
      choices = alternative.substr(i, 1);
    }
    std::vector<std::string> longer;
    for (const std::string& name : names)
      for (char c : choices) longer.push_back(name + c);
    names = std::move(longer);
  }
  return names;
}

// An expression of another shape is a programming error: the scan would not be its equal.
TagScan TagScanOf(std::string_view expression) {
  TagScan scan;
  scan.blanksBeforeName = expression.starts_with(kBlanksBeforeName);
  if (!scan.blanksBeforeName && !expression.starts_with(kBareName)) throw std::logic_error("no tag row");
  const size_t open = expression.find('(');
  const size_t close = expression.find(')', open);
  const std::string_view after = expression.substr(close + 1);
  scan.blankOrCloseAfterName = after == kBlankOrCloseAfterName;
  if (!scan.blankOrCloseAfterName && after != kAnythingAfterName[0] && after != kAnythingAfterName[1])
    throw std::logic_error("no tag row");
  std::string_view group = expression.substr(open + 1, close - open - 1);
  while (!group.empty()) {
    const size_t bar = std::min(group.find('|'), group.size());
    for (std::string& name : ExpandName(group.substr(0, bar))) scan.names.push_back(std::move(name));
    group.remove_prefix(std::min(bar + 1, group.size()));
  }
  for (const std::string& name : scan.names) {
    const auto first = static_cast<uint8_t>(name[0]);
    scan.nameStarts[first] = true;
    if (first >= 'A' && first <= 'Z') scan.nameStarts[first + ('a' - 'A')] = true;
    if (first >= 'a' && first <= 'z') scan.nameStarts[first - ('a' - 'A')] = true;
  }
  return scan;
}


// Caseless as the dialect is for these names: no byte above 127 folds to an ASCII one.
bool NameAt(std::string_view text, size_t at, std::string_view name) {
  if (text.size() - at < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (AsciiLower(text[at + i]) != AsciiLower(name[i])) return false;
  return true;
}

const ByteClass& BlanksAndSlashes() {
  static const ByteClass bytes = ByteClassOf(R"re([\s\/])re");
  return bytes;
}

// Where a name may start after the "<" at `at`: behind its blanks and slashes.
size_t NameStartAfter(std::string_view text, size_t at, const ByteClass& skipped = BlanksAndSlashes()) {
  size_t name = at + 1;
  while (name < text.size() && skipped[static_cast<uint8_t>(text[name])]) ++name;
  return name;
}

// One of the row's names at `name`, followed as the row wants.
bool NameMatches(const TagScan& scan, std::string_view text, size_t name) {
  if (name >= text.size() || !scan.nameStarts[static_cast<uint8_t>(text[name])]) return false;
  for (const std::string& candidate : scan.names) {
    if (!NameAt(text, name, candidate)) continue;
    const size_t nameEnd = name + candidate.size();
    return !scan.blankOrCloseAfterName || IsByte(text, nameEnd, ' ') || IsByte(text, nameEnd, '>');
  }
  return false;
}

// The length of the row's match at the "<" at `at`, its name sought at `name` where the row
// allows blanks and slashes before it (NameStartAfter), 0 if none.
size_t TagMatchAt(const TagScan& scan, std::string_view text, size_t at, size_t name) {
  if (!scan.blanksBeforeName) name = at + 1;
  if (!NameMatches(scan, text, name)) return 0;
  const size_t close = text.find('>', name);  // no name holds a ">"
  return close == std::string_view::npos ? 0 : close + 1 - at;
}

// Every match replaced left to right, each search on after the last match, as the pattern
// engine replaces. In place: a replacement is never longer than its tag, so writing never
// overtakes reading. True when something matched.
bool ReplaceTagsInPlace(const TagScan& scan, std::string& text, std::string_view replacement) {
  size_t kept = 0;  // text[0, kept) is the result so far
  size_t read = 0;  // text[read, ...) is still as it was
  const auto keep = [&](size_t from, size_t length) {
    std::memmove(text.data() + kept, text.data() + from, length);
    kept += length;
  };
  for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at)) {
    const size_t length = TagMatchAt(scan, text, at, NameStartAfter(text, at));
    if (length == 0) {
      ++at;
      continue;
    }
    keep(read, at - read);
    std::memcpy(text.data() + kept, replacement.data(), replacement.size());
    kept += replacement.size();
    at += length;
    read = at;
  }
  if (read == 0) return false;
  keep(read, text.size() - read);
  text.resize(kept);
  return true;
}

// The pattern engine gives up on a search past its match limit or stack (counted as no
// match, and the replacing ends), which the scans never do. It cannot come near either while
// a ">" follows every "<": every start then either fails on the name within the blanks and
// slashes before it, or matches up to the next ">". A start with no ">" after it matches
// nothing either way, but "<a " followed by many blanks is retried at every blank, and the
// engine would warn of its limit: so a text with more than a short stretch after its last
// ">" is searched by the engine, and so is a text beyond the size the scans were tried at.
constexpr size_t kTagScanTextMax = size_t{256} << 10;
constexpr size_t kTagScanOpenTailMax = 1024;
// The last ">" is sought with memrchr: the library's reverse find walks back a byte at a
// time, through every byte after it, and the rows ask once each.
size_t LastCloseEnd(std::string_view text) {
  const void* found = text.empty() ? nullptr : memrchr(text.data(), '>', text.size());
  return found == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(found) - text.data()) + 1;
}
bool TagScanIsExact(std::string_view text) {
  if (text.size() > kTagScanTextMax) return false;
  const size_t tail = LastCloseEnd(text);
  return text.size() - tail <= kTagScanOpenTailMax || text.find('<', tail) == std::string_view::npos;
}

struct TagRow {
  std::string_view pattern;
  std::string_view replacement;
  TagScan scan;
};

constexpr size_t kLongestTagName = 16;

// A row's name in lower case, filed under its first byte in either case.
struct TagName {
  uint8_t row;
  std::string lower;
};

struct TagTable {
  std::vector<TagRow> rows;
  std::array<std::vector<TagName>, 256> namesByStart;  // in the order of the rows and their names
  std::array<uint8_t, 256> longestByStart{};           // of the names filed under a byte
  size_t longestName = 0;
  ByteClass blanksAndSlashes = BlanksAndSlashes();
};

// The rows in the order RemoveTags takes them; the XML declaration is the fourth.
const TagTable& TagRows() {
  static const TagTable table = [] {
    TagTable made;
    for (const ReplaceRow& row : kLayoutTags) made.rows.push_back({row.pattern, row.replacement, TagScanOf(row.pattern)});
    made.rows.push_back({kXmlDeclaration, "", TagScanOf(kXmlDeclaration)});
    for (std::string_view tag : kKnownTags) made.rows.push_back({tag, "", TagScanOf(tag)});
    for (size_t c = 0; c < made.namesByStart.size(); ++c)
      for (size_t row = 0; row < made.rows.size(); ++row)
        for (const std::string& name : made.rows[row].scan.names)
          if (AsciiLower(name[0]) == AsciiLower(static_cast<char>(c)))
            made.namesByStart[c].push_back({static_cast<uint8_t>(row), AsciiLowered(name)});
    for (const TagRow& row : made.rows)
      for (const std::string& name : row.scan.names) made.longestName = std::max(made.longestName, name.size());
    if (made.longestName > kLongestTagName) throw std::logic_error("tag name too long");
    for (size_t c = 0; c < made.namesByStart.size(); ++c)
      for (const TagName& name : made.namesByStart[c])
        made.longestByStart[c] = std::max(made.longestByStart[c], static_cast<uint8_t>(name.lower.size()));
    return made;
  }();
  return table;
}
constexpr size_t kXmlRow = std::size(kLayoutTags);

// Compared byte by byte in place: most names differ from the tag's within two bytes, where a
// library compare call per name cost more than the comparing.
bool StartsWithInPlace(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (text[i] != prefix[i]) return false;
  return true;
}

// The first row matching the tag at `at`, or the number of rows.
size_t FirstTagRowAt(const TagTable& table, std::string_view text, size_t at) {
  const size_t name = NameStartAfter(text, at, table.blanksAndSlashes);
  if (name >= text.size()) return table.rows.size();
  // The bytes a name of this first byte can cover, lowered once for every name compared
  // with them; a name no longer than that is compared as against the bytes any name covers.
  std::array<char, kLongestTagName> bytes;
  const size_t covered = std::min<size_t>(table.longestByStart[static_cast<uint8_t>(text[name])], text.size() - name);
  for (size_t i = 0; i < covered; ++i) bytes[i] = AsciiLower(text[name + i]);
  const std::string_view lowered(bytes.data(), covered);
  for (const TagName& candidate : table.namesByStart[static_cast<uint8_t>(text[name])]) {
    const TagScan& scan = table.rows[candidate.row].scan;
    if (!scan.blanksBeforeName && name != at + 1) continue;
    if (!StartsWithInPlace(lowered, candidate.lower)) continue;
    const size_t nameEnd = name + candidate.lower.size();
    // A one-letter row takes its letter only before a blank or the ">"; no other of its
    // letters can stand there instead.
    if (!scan.blankOrCloseAfterName || IsByte(text, nameEnd, ' ') || IsByte(text, nameEnd, '>')) return candidate.row;
  }
  return table.rows.size();
}

// Whether FirstTagRowAt's answer at `at` is told by the bytes before `limit` alone, whatever
// stands from there on: the blanks and slashes end before it, and every name compared is
// either refused or, with the byte a one-letter row wants after it, taken before it.
bool TagAnswerEndsBefore(const TagTable& table, std::string_view text, size_t at, size_t limit) {
  const size_t name = NameStartAfter(text, at, table.blanksAndSlashes);
  if (name >= limit) return false;
  for (const TagName& candidate : table.namesByStart[static_cast<uint8_t>(text[name])]) {
    const TagScan& scan = table.rows[candidate.row].scan;
    if (!scan.blanksBeforeName && name != at + 1) continue;
    size_t k = 0;
    while (k < candidate.lower.size() && name + k < limit && AsciiLower(text[name + k]) == candidate.lower[k]) ++k;
    if (name + k >= limit) return false;
    if (k < candidate.lower.size() || !scan.blankOrCloseAfterName) continue;  // refused, or taken
  }
  return true;
}

// Each row's match at a "<" is the first ">" after it, whichever name matched, and depends on
// the bytes up to that ">" alone. Where every "<" that some row takes is followed by its ">"
// with no "<" between but such as no row takes whatever follows them (a "<" in running text,
// "a < b"), and every other "<" no row takes by bytes before the next "<" either, no removal
// changes what a row finds at any "<", and no row finds anything at a "<" another row's
// match holds: the rows in order come to each tag going as the first row matching it says.
// Nothing (no value) where the tags do not stand apart so; the text is then left as it was.
std::optional<bool> RemoveTagsInOnePass(std::string& text) {
  const TagTable& table = TagRows();
  const size_t none = table.rows.size();
  const auto nextTagStart = [&](size_t after) { return text.find('<', after + 1); };
  // No row takes the "<" at `at` (inside a tag closed at `close`), whatever follows the next "<".
  const auto untaken = [&](size_t at, size_t close) {
    const size_t next = nextTagStart(at);
    return FirstTagRowAt(table, text, at) == none && (close < next || TagAnswerEndsBefore(table, text, at, next));
  };
  std::string out;
  size_t copied = 0;
  bool xml = false;
  for (size_t at = text.find('<'); at != std::string::npos;) {
    const size_t close = text.find('>', at);
    if (close == std::string::npos) break;  // no "<" from here on has a ">" after it
    size_t next = nextTagStart(at);
    const size_t row = FirstTagRowAt(table, text, at);
    if (row == none) {
      if (next < close && !TagAnswerEndsBefore(table, text, at, next)) return std::nullopt;
      at = next;
      continue;
    }
    for (; next < close; next = nextTagStart(next))
      if (!untaken(next, close)) return std::nullopt;
    if (copied == 0) out.reserve(text.size());
    out.append(text, copied, at - copied).append(table.rows[row].replacement);
    copied = close + 1;
    xml = xml || row == kXmlRow;
    at = next;
  }
  if (copied == 0) return false;
  out.append(text, copied);
  text = std::move(out);
  return xml;
}

}  // namespace

bool RemoveTagRows(PatternSteps& re, std::string& text, TagRowPath path) {
  if (path == TagRowPath::WrittenOutWhereExact && TagScanIsExact(text))
    if (const std::optional<bool> xml = RemoveTagsInOnePass(text)) return *xml;
  bool xml = false;
  const std::vector<TagRow>& rows = TagRows().rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TagRow& row = rows[i];
    const bool isXml = i == kXmlRow;
    if (path == TagRowPath::WrittenOutWhereExact && TagScanIsExact(text)) {
      const bool matched = ReplaceTagsInPlace(row.scan, text, row.replacement);
      if (isXml) xml = matched;
      continue;
    }
    if (isXml) {
      xml = re.Matches(text, row.pattern);
      if (xml) re.Remove(text, row.pattern);
      continue;
    }
    re.Replace(text, row.pattern, row.replacement);
  }
  return xml;
}

namespace {

void ReplaceQuotedPrintable(PatternSteps& re, std::string& text, const WrittenOutRow& row) {
  if (row.matchAt != nullptr) {
    ReplaceWrittenOutInPlace(text, row.starts, row.matchAt, row.replacement);  // none reads back
    return;
  }
  re.Replace(text, row.pattern, row.replacement);
}

// The quoted-printable rows in their order, neighbouring escape rows and neighbouring
// line-break rows in one scan each.
void ReplaceQuotedPrintableRows(PatternSteps& re, std::string& text) {
  const std::span<const WrittenOutRow> rows = kQuotedPrintable;
  for (size_t i = 0; i < rows.size();) {
    size_t end = i;
    while (end < rows.size() && IsEscapeRow(rows[end])) ++end;
    if (end - i > 1) {
      ReplaceEscapesInPlace(text, rows.subspan(i, end - i));
      i = end;
      continue;
    }
    while (end < rows.size() && IsLineBreakRow(rows[end])) ++end;
    if (end - i > 1) {
      ReplaceLineBreakRowsInPlace(text, rows.subspan(i, end - i));
      i = end;
      continue;
    }
    ReplaceQuotedPrintable(re, text, rows[i++]);
  }
}

// ---- Named blocks -------------------------------------------------------------------------

// The name a block expression opens with after "<", blanks and slashes ("STYLE" of
// "<[\s\/]*\s*(STYLE)..."), empty for one of another shape.
constexpr std::string_view OpeningName(std::string_view expression) {
  if (!expression.starts_with(kBlanksBeforeName)) return {};
  const std::string_view rest = expression.substr(kBlanksBeforeName.size());
  const size_t close = rest.find(')');
  if (close == std::string_view::npos) return {};
  for (char c : rest.substr(0, close))
    if (c < 'A' || c > 'Z') return {};
  return rest.substr(0, close);
}
static_assert(OpeningName(kTitle) == "TITLE" && OpeningName(kInvisibleBlocks[1]) == "STYLE" &&
              OpeningName(kInvisibleBlocks[2]) == "SCRIPT" && OpeningName(kInvisibleBlocks[0]).empty());

}  // namespace

// The engine sought the row's "begin " and "end" by their rarest byte in both cases, a "b"
// at nearly every tag of a long HTML body, only to fail at the line break before it; by now
// the quoted-printable rows have made blanks of the line breaks of most texts. Without the
// opening the engine fails at every start within a few bytes, far below its limits in a text
// of the size the tag scans take, so there is nothing to replace or warn of.
constexpr std::string_view kUuencodedOpening = "begin ";
static_assert(kUuencoded.pattern.starts_with(R"re([\r\n]begin )re"));

bool MayHoldUuencodedBlock(std::string_view text) {
  StartFinder lineBreaks(text, "\r\n");
  for (size_t at = lineBreaks.Next(0); at != std::string_view::npos; at = lineBreaks.Next(at + 1))
    if (StartsWithAsciiLower(text.substr(at + 1), kUuencodedOpening)) return true;
  return false;
}

bool MayHoldTagNamed(std::string_view text, std::string_view name) {
  const ByteClass& skipped = BlanksAndSlashes();
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1))
    if (NameAt(text, NameStartAfter(text, at, skipped), name)) return true;
  return false;
}

namespace {

// A block that opens with a name is sought only in a text holding "<", blanks and slashes
// and that name: in any other the engine gives up on every "<" once the name fails, as on
// the known tags, far below its limits in a text of the size the tag scans take.
void RemoveNamedBlock(PatternSteps& re, std::string& text, std::string_view block) {
  const std::string_view name = OpeningName(block);
  if (!name.empty() && text.size() <= kTagScanTextMax && !MayHoldTagNamed(text, name)) return;
  re.Remove(text, block);
}

// The engine searched for "&nbsp;" again from every match (a literal sought caseless by its
// rarest byte, from there to the end), which in a long body of many of them cost more than
// any other row of the step. In a text of the size the tag scans take, none of these rows
// comes near the engine's limits, so the scans give what it gives; a longer text is left to
// the engine.
void ReplaceEntities(PatternSteps& re, std::string& text, const WrittenOutRow& row) {
  if (text.size() <= kTagScanTextMax) {
    ReplaceWrittenOutInPlace(text, row.starts, row.matchAt, row.replacement);  // none reads back
    return;
  }
  re.Replace(text, row.pattern, row.replacement);
}

// ---- Steps --------------------------------------------------------------------------------

void RateCountedMatches(TSpamFilter& filter, PatternSteps& re, std::string_view text, const RatedPattern& row) {
  const size_t matches = re.CountMatches(text, row.pattern);
  if (matches == 0) return;
  if (IndexOfCaseless(filter.Indicators, row.indicator) < 0) filter.Indicators.emplace_back(row.indicator);
  filter.IncreaseIndex(row.first, row.indicator);
  for (size_t i = 1; i < matches; ++i) filter.IncreaseIndex(row.further, row.indicator);
}

// Hyperscan looks first: few bodies hold what these patterns seek, and PCRE2 takes long to be
// sure. Rows rating the same text share one scan of it; each is then rated in its turn.
void RateMatches(TSpamFilter& filter, PatternSteps& re, std::string_view text, std::span<const RatedPattern> rows) {
  if (!HasTagStart(text)) return;
  std::vector<std::string_view> expressions;
  for (const RatedPattern& row : rows) expressions.push_back(row.pattern);
  const std::vector<bool> candidates = PatternPrefilter::MayMatchEach(expressions, re.Modifiers().i, text);
  for (size_t i = 0; i < rows.size(); ++i)
    if (candidates[i]) RateCountedMatches(filter, re, text, rows[i]);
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

// kNotInDecodedRun is one class: the engine removes its bytes one by one as this does, but
// appended the bytes kept between two removed ones each time, and in a decoded run of words
// that were no Base64 most bytes go.
const ByteClass& NotInDecodedRunBytes() {
  static const ByteClass bytes = ByteClassOf(kNotInDecodedRun);
  return bytes;
}

// Every run of 15 or more Base64 characters moves, decoded, to the end of BodyText. No match
// can start before the blank that replaced the last run, so the search goes on from there.
void MoveBase64Runs(TSpamFilter& filter, PatternSteps& steps) {
  steps.Modifiers().g = true;
  Pattern& re = steps.Object();
  re.SetExpression(kBase64Run);
  // Without a run's start the search below never runs, and the text would only be copied
  // through twice to come out as it was. The first start found is the search's first: the
  // text is the same.
  size_t start = FindBase64RunStart(filter.BodyText, 0);
  if (start == std::string_view::npos) {
    filter.WarnIfLimitHit(re);
    return;
  }
  std::string text = filter.BodyText;  // the unsearched rest, decoded runs appended
  std::string done;                    // before the search position, runs replaced
  size_t from = 0;
  for (; start != std::string_view::npos && re.Exec(text, start); start = FindBase64RunStart(text, from)) {
    const size_t at = re.MatchPos();
    const size_t end = at + re.MatchLen();
    std::string decoded = DecodeBase64Text(filter, re.Match(), true);
    std::erase_if(decoded, [](char c) { return NotInDecodedRunBytes()[static_cast<uint8_t>(c)]; });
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
  const bool xml = RemoveTagRows(re, filter.BodyText, TagRowPath::WrittenOutWhereExact);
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

// The text before flattening is kept aside, and the flattening makes a text of its own, so
// the text moves aside instead of being copied; should the flattening throw, it is left as
// it was, as when it was copied.
template <typename Flatten>
void FlattenKeepingUnflattened(std::string& text, std::string& unflattened, Flatten flatten) {
  unflattened = std::move(text);
  try {
    text = flatten(unflattened);
  } catch (...) {
    text = unflattened;
    throw;
  }
}

}  // namespace

// Both script rows open with "<", blanks and "script" (caseless).
constexpr std::string_view kScriptOpening = R"re(<\ *script)re";
constexpr std::string_view kScriptName = "script";
static_assert(AllOpenWith(kScripts, kScriptOpening));

bool MayHoldScript(std::string_view text) {
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    size_t name = at + 1;
    while (name < text.size() && text[name] == ' ') ++name;
    if (NameAt(text, name, kScriptName)) return true;
  }
  return false;
}

void ScanScripts(TSpamFilter& filter) {
  // Without a script opening neither row can match, and the engine gives up on every "<"
  // after reading its blanks, far below its limits in a text of the size the scans take:
  // nothing to rate, remove or warn of.
  if (filter.RawBody.size() <= kTagScanTextMax && !MayHoldScript(filter.RawBody)) return;
  PatternModifiers modifiers;
  modifiers.i = true;
  modifiers.g = false;
  PatternSteps re(filter, modifiers);
  for (const RatedPattern& row : kScripts) {
    RateMatches(filter, re, filter.RawBody, {&row, 1});
    re.Remove(filter.RawBody, row.pattern);
  }
}

void AnalyzeHTML(TSpamFilter& filter, PatternSteps& re) {
  std::string& raw = filter.RawBody;
  re.Modifiers().i = true;
  re.Modifiers().s = true;
  re.Modifiers().g = true;
  ReplaceQuotedPrintableRows(re, raw);

  re.Modifiers().g = false;
  if (HasTagStart(raw)) {
    for (std::string_view block : kInvisibleBlocks) RemoveNamedBlock(re, raw, block);
    RateShare(filter, re, kComments);
    RemoveNamedBlock(re, raw, kTitle);
    RateShare(filter, re, kInvalidComments);
  }

  for (const WrittenOutRow& row : Entities()) ReplaceEntities(re, raw, row);
  if (raw.size() > kTagScanTextMax || MayHoldUuencodedBlock(raw)) re.Replace(raw, kUuencoded.pattern, kUuencoded.replacement);

  // Lower-case links are gone from RawBody by now; the linking images are sought where they stand.
  RateMatches(filter, re, filter.ExtractedBody, kLinkingImages);
  filter.BodyText = raw;
  RateMatches(filter, re, filter.BodyText, {&kInvisibleInk, 1});
}

void TSpamFilter::RemoveHTML() {
  ProcScope proc(*this, "RemoveHTML");
  CleanTypos(true);
  PatternSteps re(*this);
  AnalyzeHTML(*this, re);
  MoveBase64Runs(*this, re);
  const TagsRemoved tags = RemoveTags(*this, re);
  const bool alternative = RateMarkupShare(*this, tags.any);

  FlattenKeepingUnflattened(RawBody, RawBodyUnflattened, [this](std::string_view text) { return NormalizeText(*this, text, false, false); });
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
  FlattenKeepingUnflattened(BodyText, BodyTextUnflattened, [this](std::string_view text) { return NormalizeText(*this, text, true, false); });
  // Halves cut by the analysis limit differ however alike the versions are.
  if (alternative && !TextPartsCut) CheckAlternativeMatch(*this);
}

}  // namespace korvant
