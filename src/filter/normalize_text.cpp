// Flattening of header values and body text, Base64 text, and the half comparison of a
// body that carries a plain and an HTML version.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/pattern.h"
#include "base/text.h"
#include "filter/literal_1252.h"
#include "filter/pattern_steps.h"
#include "filter/spam_filter.h"
#include "filter/text_extraction.h"
#include "store/base64.h"

namespace korvant {

namespace {

constexpr std::string_view kQuotePrefix = R"re(^[\ \>\|\:]+)re";
bool IsQuotePrefixByte(char c) { return c == ' ' || c == '>' || c == '|' || c == ':'; }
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

// What BlankNonLettersAndCollapse writes for a byte, and the key it collapses repeats by:
// a word byte as it stands (no key), a non-letter as a blank, any other letter as it stands,
// keyed by its folded byte.
struct BlankingTable {
  static constexpr int kWord = -1;
  std::array<char, 256> written{};
  std::array<int16_t, 256> key{};
};

BlankingTable MakeBlankingTable() {
  const ByteClass nonLetters = ByteClassOf(WordRows()[kWordRowCount - 1].pattern);
  const uint8_t* folding = FoldingTable();
  BlankingTable table;
  for (size_t c = 0; c < table.key.size(); ++c) {
    const char byte = static_cast<char>(c);
    if (!nonLetters[c] && IsAsciiWordByte(byte)) {
      table.written[c] = byte;
      table.key[c] = BlankingTable::kWord;
      continue;
    }
    table.written[c] = nonLetters[c] ? ' ' : byte;
    table.key[c] = folding[static_cast<uint8_t>(table.written[c])];
  }
  return table;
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
  RemoveMarksBetweenLettersInPlace(text);
  if (before == 0 || text.size() >= before) return;
  const double share = static_cast<double>(before - text.size()) / static_cast<double>(before);
  if (share <= kSmallShareRewarded)
    filter.DecreaseIndex(share, "marks between letters (small share)");
  else
    filter.IncreaseIndex(share, "marks between letters");
}

bool IsBlankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
constexpr char kMarks[] = "!?.,-*";
bool IsMark(char c) { return c != '\0' && std::strchr(kMarks, c) != nullptr; }

// The next mark at or after `from` in a text whose byte at `size` is a NUL, `size` if none:
// strcspn tests many bytes at once, the run-by-run loops after it read the marks alone. It
// stops at a NUL too, which the text may hold, so the search goes on after one.
size_t NextMark(const char* bytes, size_t from, size_t size) {
  while (from < size) {
    from += std::strcspn(bytes + from, kMarks);
    if (from >= size || bytes[from] != '\0') return from;
    ++from;
  }
  return size;
}

// The marks and the ASCII letters and digits as byte tables: the punctuation rating reads
// every byte of the body.
struct MarkTables {
  std::array<bool, 256> mark{};
  std::array<bool, 256> letterOrDigit{};
};

const MarkTables& Marks() {
  static const MarkTables tables = [] {
    MarkTables made;
    for (size_t c = 0; c < made.mark.size(); ++c) {
      made.mark[c] = IsMark(static_cast<char>(c));
      made.letterOrDigit[c] = IsAsciiLetterOrDigit(static_cast<char>(c));
    }
    return made;
  }();
  return tables;
}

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

  ReplaceQuotePrefix(text);
  // The line break and mark rows are left to the letter row, which blanks line breaks and
  // marks with every other non-letter: only the apostrophe rows read their blanks, and read
  // them as such. The punctuation rating reads line breaks as it reads blanks: the URL runs
  // take both alike, and neither is a mark or a letter.
  if (score) RatePunctuation(filter, re, text);
  if (text.find('\'') != std::string::npos) ApplyApostropheRows(text);
  // The blanking leaves no byte the trimming takes but blanks, and at most one in a row; a
  // leading one left out by the blanking itself saves moving the whole text by one byte.
  text = BlankNonLettersAndCollapse(text, LeadingBlank::Dropped);
  TrimInPlace(text);
  return text;
}

// kQuotePrefix matches only at the text's start ("^" without m): the bytes of its class
// there, to one blank. A single leading blank stays as it is, without the copy the pattern
// engine's replacing makes.
void ReplaceQuotePrefix(std::string& text) {
  size_t length = 0;
  while (length < text.size() && IsQuotePrefixByte(text[length])) ++length;
  if (length == 0) return;
  if (length > 1) text.erase(0, length - 1);
  text[0] = ' ';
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
// letters above 127 are non-word bytes. A word byte's key (kWord) is below every folded byte,
// so "written unless its key repeats the last one" covers both kinds, and the loop needs no
// branch on where words end (a mispredicted one every few bytes cost more than the loop).
// Written into a text of its own: over the text it reads, each store's place known only
// from the byte before held back the reads after it, and the loop ran twice as slow.
std::string BlankNonLettersAndCollapse(std::string_view text, LeadingBlank leading) {
  static const BlankingTable table = MakeBlankingTable();
  static_assert(BlankingTable::kWord < 0);
  const auto keyOf = [&](const char* at) { return table.key[static_cast<uint8_t>(*at)]; };
  const char* in = text.data();
  const char* const end = in + text.size();
  // A leading blank left out takes the repeats it collapses along; what follows is written
  // as after any blank.
  if (leading == LeadingBlank::Dropped && in < end && keyOf(in) != BlankingTable::kWord &&
      table.written[static_cast<uint8_t>(*in)] == ' ') {
    const int blank = keyOf(in);
    while (in < end && keyOf(in) == blank) ++in;
  }
  std::string result(static_cast<size_t>(end - in), '\0');
  char* const out = result.data();
  int last = BlankingTable::kWord;
  size_t written = 0;
  for (; in < end; ++in) {
    const auto byte = static_cast<uint8_t>(*in);
    const int key = table.key[byte];
    out[written] = table.written[byte];
    written += static_cast<size_t>((key != last) | (key < 0));
    last = key;
  }
  result.resize(written);
  return result;
}

// A match of kRepeatedPunctuation is a mark and as many more of it as follow (marks have no
// case to fold); each search goes on after the last run, as counting and removing did.
size_t RemoveRepeatedPunctuation(std::string& text) {
  const std::array<bool, 256>& mark = Marks().mark;
  char* const bytes = text.data();
  const size_t size = text.size();
  size_t runs = 0;
  size_t kept = 0;  // bytes[0, kept) is the result so far, written over the text in place
  size_t read = 0;  // bytes[read, ...) is still as it was
  for (size_t i = NextMark(bytes, 0, size); i < size; i = NextMark(bytes, i, size)) {
    const char c = bytes[i];
    if (!mark[static_cast<uint8_t>(c)] || i + 1 == size || bytes[i + 1] != c) {
      ++i;
      continue;
    }
    if (kept != read) std::memmove(bytes + kept, bytes + read, i - read);
    kept += i - read;
    for (i += 2; i < size && bytes[i] == c;) ++i;
    read = i;
    ++runs;
  }
  if (kept != read) std::memmove(bytes + kept, bytes + read, size - read);
  kept += size - read;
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
// two letters or digits to begin with. In place: a byte is written only where it or an
// earlier byte stood, and the neighbours are read as they were.
void RemoveMarksBetweenLettersInPlace(std::string& text) {
  const MarkTables& tables = Marks();
  char* const bytes = text.data();
  const size_t size = text.size();
  const auto is = [&](const std::array<bool, 256>& table, size_t at) { return table[static_cast<uint8_t>(bytes[at])]; };
  size_t kept = 0;  // bytes[0, kept) is the result so far
  size_t read = 0;  // bytes[read, ...) is still as it was
  for (size_t i = NextMark(bytes, 1, size); i + 1 < size; i = NextMark(bytes, i + 1, size)) {
    if (!is(tables.mark, i) || !is(tables.letterOrDigit, i - 1) || !is(tables.letterOrDigit, i + 1)) continue;
    if (kept != read) std::memmove(bytes + kept, bytes + read, i - read);
    kept += i - read;
    read = i + 1;
  }
  if (read == 0) return;
  std::memmove(bytes + kept, bytes + read, size - read);
  text.resize(kept + size - read);
}

std::string RemoveMarksBetweenLetters(std::string_view input) {
  std::string text(input);
  RemoveMarksBetweenLettersInPlace(text);
  return text;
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
  // Written through a pointer into a buffer of the input's size: appending byte by byte cost
  // more than the decoding.
  std::string text(input.size(), '\0');
  char* out = text.data();
  for (char c : input)
    if (!IsBase64Blank(c)) *out++ = c;
  const size_t kept = static_cast<size_t>(out - text.data());
  text.resize(kept - kept % 4);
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
