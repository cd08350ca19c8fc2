// Flattening of header values and body text, Base64 text, and the half comparison of a
// body that carries a plain and an HTML version.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/pattern.h"
#include "filter/literal_1252.h"
#include "filter/pattern_steps.h"
#include "filter/spam_filter.h"
#include "filter/text_extraction.h"
#include "store/base64.h"

namespace korvant {

namespace {

constexpr std::string_view kQuotePrefix = R"re(^[\ \>\|\:]+)re";
constexpr std::string_view kLineBreak = R"re([\r\n])re";
[[maybe_unused]] constexpr std::string_view kRepeatedPunctuation = R"re(([\!\?\.\,\-\*])\1+)re";

struct WordRow {
  std::string_view pattern;
  std::string_view replacement;
  char needs;  // a byte every match holds: a text without it is left alone ('\0': none)
};

// Steps 4 to 7 of the flattening; the letter class holds å ä ö, so it is converted once. The
// one-class rows are replaced byte for byte in place by the pattern engine itself.
const WordRow* WordRows() {
  static const std::string letters = Literal1252(R"re([^a-zåäöA-ZÅÄÖ0-9])re");
  static const WordRow rows[] = {
      {R"re([\!\?\.\,\-\*])re", " ", '\0'},
      {R"re('s )re", "s ", '\''},
      {R"re(n't )re", "nt ", '\''},
      {letters, " ", '\0'},
  };
  return rows;
}
constexpr size_t kWordRowCount = 4;

void ApplyWordRow(PatternSteps& re, std::string& text, const WordRow& row) {
  if (row.needs != '\0' && text.find(row.needs) == std::string::npos) return;
  re.Replace(text, row.pattern, row.replacement);
}

// How BlankNonLettersAndCollapse treats a byte.
enum class ByteKind : uint8_t { Word, NonLetter, OtherLetter };

std::array<ByteKind, 256> ByteKinds() {
  const ByteClass nonLetters = ByteClassOf(WordRows()[kWordRowCount - 1].pattern);
  std::array<ByteKind, 256> kinds{};
  for (size_t c = 0; c < kinds.size(); ++c) {
    if (nonLetters[c]) {
      kinds[c] = ByteKind::NonLetter;
    } else if (!IsAsciiWordByte(static_cast<char>(c))) {
      kinds[c] = ByteKind::OtherLetter;
    }
  }
  return kinds;
}

constexpr double kFirstPunctuationRun = 0.05;
constexpr double kFurtherPunctuationRun = 0.025;
constexpr double kSmallShareRewarded = 0.11;

constexpr std::string_view kBase64Indicator = "Message has Base64-encoded text";
constexpr double kFirstBase64Text = 0.5;
constexpr double kFurtherBase64Text = 0.3;

constexpr std::string_view kUrlRun = R"re([\r\n\t\ ]*((https?\:\/+)|(www\.))[a-z0-9\_\-\.\/\\\?\&\;\=\+\%]*[\r\n\t\ ]*)re";
constexpr std::string_view kUrlScheme = "http";
constexpr std::string_view kUrlHost = "www.";
constexpr double kUrlShareWeight = 1.25;

constexpr double kHalvesWeight = 1.5;

// Rates punctuation used as disguise ("!!!", "v.i.a.g.r.a") and takes it out.
void RatePunctuation(TSpamFilter& filter, PatternSteps& re, std::string& text) {
  CheckURLs(filter, text);

  const size_t runs = RemoveRepeatedPunctuation(text);  // kRepeatedPunctuation
  if (runs > 0) {
    filter.IncreaseIndex(kFirstPunctuationRun, "repeated punctuation");
    for (size_t i = 1; i < runs; ++i) filter.IncreaseIndex(kFurtherPunctuationRun, "repeated punctuation");
  }

  re.Modifiers().g = false;
  const size_t before = text.size();
  text = RemoveMarksBetweenLetters(text);
  if (before == 0 || text.size() >= before) return;
  const double share = static_cast<double>(before - text.size()) / static_cast<double>(before);
  if (share <= kSmallShareRewarded)
    filter.DecreaseIndex(share, "marks between letters (small share)");
  else
    filter.IncreaseIndex(share, "marks between letters");
}

bool IsBlankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsMark(char c) { return c == '!' || c == '?' || c == '.' || c == ',' || c == '-' || c == '*'; }

// A blank once the line break row and the first word row made line breaks and marks blanks.
bool IsBlankAfterRows(char c) { return c == ' ' || c == '\r' || c == '\n' || IsMark(c); }
// The rows are caseless, and no byte above 127 folds to an ASCII letter.
bool IsCaselessLetter(char c, char lower) { return (c | 0x20) == lower; }

bool IsBase64Blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

std::string NormalizeText(TSpamFilter& filter, std::string_view input, bool score, bool whitespaceOnly) {
  if (whitespaceOnly) return Trim(CollapseWhitespace(input));
  PatternModifiers modifiers;
  modifiers.i = true;
  PatternSteps re(filter, modifiers);
  std::string text(input);

  re.Replace(text, kQuotePrefix, " ");
  // The line break and mark rows are left to the letter row, which blanks line breaks and
  // marks with every other non-letter: only the apostrophe rows read their blanks, and read
  // them as such. The punctuation rating reads line breaks as it reads blanks: the URL runs
  // take both alike, and neither is a mark or a letter.
  if (score) RatePunctuation(filter, re, text);
  if (text.find('\'') != std::string::npos) ApplyApostropheRows(text);
  return Trim(BlankNonLettersAndCollapse(text));
}

std::string NormalizeTextByRows(TSpamFilter& filter, std::string_view input, bool score) {
  PatternModifiers modifiers;
  modifiers.i = true;
  PatternSteps re(filter, modifiers);
  std::string text(input);
  re.Replace(text, kQuotePrefix, " ");
  re.Replace(text, kLineBreak, " ");
  if (score) RatePunctuation(filter, re, text);
  for (size_t i = 0; i < kWordRowCount; ++i) ApplyWordRow(re, text, WordRows()[i]);
  return Trim(CollapseRepeatedNonWord(text));
}

// An apostrophe goes where a row matches it, and nowhere else. Rows and matches are
// independent: a match holds no other apostrophe, neither row matches across the letter
// after one ("s" or "t"), and the byte before is never one that went. So one pass from
// apostrophe to apostrophe is the rows one after the other. Line breaks and marks are only
// read as the blanks those rows would have made of them; the letter row blanks them anyway.
void ApplyApostropheRows(std::string& text) {
  size_t kept = 0;  // text[0, kept) is the result so far
  size_t read = 0;  // text[read, ...) is still as it was
  for (size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 1)) {
    if (at + 2 >= text.size() || !IsBlankAfterRows(text[at + 2])) continue;
    const bool is = IsCaselessLetter(text[at + 1], 's');                                       // "'s " to "s "
    const bool nt = IsCaselessLetter(text[at + 1], 't') && at > 0 && IsCaselessLetter(text[at - 1], 'n');  // "n't " to "nt "
    if (!is && !nt) continue;
    std::memmove(text.data() + kept, text.data() + read, at - read);
    kept += at - read;
    if (nt) text[kept - 1] = 'n';
    text[kept++] = is ? 's' : 't';
    read = at + 2;
  }
  if (read == 0) return;
  std::memmove(text.data() + kept, text.data() + read, text.size() - read);
  text.resize(kept + text.size() - read);
}

// The state is the folded byte of the last non-word byte written, kept until a word byte:
// CollapseRepeatedNonWord skips what folds to it. After the blanking only blanks and the
// letters above 127 are non-word bytes.
std::string BlankNonLettersAndCollapse(std::string_view text) {
  static const std::array<ByteKind, 256> kinds = ByteKinds();
  const uint8_t* folding = FoldingTable();
  std::string result(text.size(), '\0');
  char* out = result.data();
  int last = -1;  // no non-word byte since the last word byte
  for (const char c : text) {
    const ByteKind kind = kinds[static_cast<uint8_t>(c)];
    if (kind == ByteKind::Word) {
      *out++ = c;
      last = -1;
      continue;
    }
    const char kept = kind == ByteKind::NonLetter ? ' ' : c;
    const int folded = folding[static_cast<uint8_t>(kept)];
    if (folded == last) continue;
    *out++ = kept;
    last = folded;
  }
  result.resize(static_cast<size_t>(out - result.data()));
  return result;
}

// A match of kRepeatedPunctuation is a mark and as many more of it as follow (marks have no
// case to fold); each search goes on after the last run, as counting and removing did.
size_t RemoveRepeatedPunctuation(std::string& text) {
  size_t runs = 0;
  size_t kept = 0;  // text[0, kept) is the result so far, written over the text in place
  for (size_t i = 0; i < text.size();) {
    size_t end = i + 1;
    if (IsMark(text[i]))
      while (end < text.size() && text[end] == text[i]) ++end;
    if (end - i > 1) {
      ++runs;
    } else {
      text[kept++] = text[i];
    }
    i = end;
  }
  text.resize(kept);
  return runs;
}

// Written through a pointer into a buffer of the input's size, as CollapseRepeatedNonWord.
std::string CollapseWhitespace(std::string_view text) {
  std::string result(text.size(), '\0');
  char* out = result.data();
  for (size_t i = 0; i < text.size();) {
    if (!IsBlankOrBreak(text[i])) {
      *out++ = text[i++];
      continue;
    }
    *out++ = ' ';
    while (i < text.size() && IsBlankOrBreak(text[i])) ++i;
  }
  result.resize(static_cast<size_t>(out - result.data()));
  return result;
}

// Taking a mark out joins two letters and changes no other mark's neighbours, so the
// replacing repeated until nothing changes takes out exactly the marks that stand between
// two letters or digits to begin with.
std::string RemoveMarksBetweenLetters(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (!IsMark(text[i]) || !IsAsciiLetterOrDigit(text[i - 1]) || !IsAsciiLetterOrDigit(text[i + 1])) continue;
    result.append(text, copied, i - copied);
    copied = i + 1;
  }
  result.append(text, copied);
  return result;
}

// Written through a pointer into a buffer of the input's size: the result is never longer,
// and appending byte by byte cost more than the scan itself.
std::string CollapseRepeatedNonWord(std::string_view text) {
  const uint8_t* folding = FoldingTable();
  std::string result(text.size(), '\0');
  char* out = result.data();
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && IsAsciiWordByte(text[i])) *out++ = text[i++];
    if (i == text.size()) break;
    const char first = text[i++];
    *out++ = first;
    const uint8_t folded = folding[static_cast<uint8_t>(first)];
    while (i < text.size() && folding[static_cast<uint8_t>(text[i])] == folded) ++i;
  }
  result.resize(static_cast<size_t>(out - result.data()));
  return result;
}

std::string DecodeBase64Text(TSpamFilter& filter, std::string_view input, bool quiet) {
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (!IsBase64Blank(c)) text += c;
  text.resize(text.size() - text.size() % 4);
  if (text.empty()) return {};

  // Undecodable text gives nothing, yet counts as Base64 text all the same. Strict: a lenient
  // decoder turns runs such as "equiv==22Content" of quoted-printable HTML into junk bytes.
  std::string decoded = DecodeBase64Strict(text).value_or(std::string());
  if (quiet) return decoded;
  if (IndexOfCaseless(filter.Indicators, kBase64Indicator) < 0) {
    filter.Indicators.emplace_back(kBase64Indicator);
    filter.IncreaseIndex(kFirstBase64Text, kBase64Indicator);
  } else {
    filter.IncreaseIndex(kFurtherBase64Text, kBase64Indicator);
  }
  return decoded;
}

void CheckURLs(TSpamFilter& filter, std::string_view text) {
  ProcScope proc(filter, "CheckURLs");
  // Every match holds "http" or "www." as they stand (the search is case-sensitive), and the
  // links have mostly left the text by now: without either there is nothing to rate.
  if (text.find(kUrlScheme) == std::string_view::npos && text.find(kUrlHost) == std::string_view::npos) return;
  PatternSteps re(filter);
  std::string withoutUrls(text);
  re.Replace(withoutUrls, kUrlRun, " ");
  if (withoutUrls.size() == text.size()) return;
  const double removed = static_cast<double>(text.size()) - static_cast<double>(withoutUrls.size());
  filter.IncreaseIndex(removed / static_cast<double>(text.size()) * kUrlShareWeight, "URL share");
}

void CheckAlternativeMatch(TSpamFilter& filter) {
  ProcScope proc(filter, "CheckAlternativeMatch");
  const std::string& body = filter.BodyText;
  const size_t length = body.size();
  size_t half = length / 2;
  if (length % 2 == 1 && half % 2 == 1) ++half;  // n / 2 rounded, halves to even
  // The three characters around the middle (1-based half - 1 .. half + 1) belong to neither.
  std::string first = half >= 3 ? body.substr(0, half - 2) : std::string();
  std::string second = half + 1 < length ? body.substr(half + 1) : std::string();

  // Halves too short to trim are not compared at all (a body of 20 characters changes nothing).
  if (first.size() <= 10 || second.size() <= 6) return;
  first = LowerCase(first.substr(3, first.size() - 8));
  second = LowerCase(second.substr(1, second.size() - 4));
  if (first.size() <= 5 || second.size() <= 5) return;
  if (second.find(first) != std::string::npos)
    filter.DecreaseIndex(kHalvesWeight, "half comparison: the halves match");
  else
    filter.IncreaseIndex(kHalvesWeight, "half comparison: the halves differ");
}

}  // namespace korvant
