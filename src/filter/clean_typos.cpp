// CleanTypos: accented and look-alike characters folded to plain letters, so that the body
// and subject rules see "viagra" however it was dressed up. Stage 1 catches UTF-8 text
// read as Windows-1252 bytes; stage 2 folds single Windows-1252 characters.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filter/spam_filter.h"
#include "filter/text_extraction.h"

namespace korvant {

namespace {

struct SequenceRow {
  std::array<std::string_view, 6> sequences;  // two bytes each; unused slots empty
  std::string_view replacement;
};

// Some second bytes differ from the UTF-8 form (C3 C1, C3 E0, C3 CD, C3 CF, C3 DD, C3 D0);
// they are kept as they are.
constexpr SequenceRow kStage1[] = {
    {{"\xC2\xA2", "\xC2\xA4", "\xC3\xA7"}, "c"},
    {{"\xC3\x80", "\xC3\xC1", "\xC3\x82", "\xC3\x83", "\xC3\x84", "\xC3\x85"}, "A"},
    {{"\xC3\xE0", "\xC3\xA1", "\xC3\xA2", "\xC3\xA3", "\xC3\xA4", "\xC3\xA5"}, "a"},
    {{"\xC3\x88", "\xC3\x89", "\xC3\x8A", "\xC3\x8B"}, "E"},
    {{"\xC3\xA8", "\xC3\xA9", "\xC3\xAA", "\xC3\xAB"}, "e"},
    {{"\xC3\x8C", "\xC3\xCD", "\xC3\x8E", "\xC3\xCF"}, "I"},
    {{"\xC3\xAC", "\xC3\xAD", "\xC3\xAE", "\xC3\xAF"}, "i"},
    {{"\xC3\x92", "\xC3\x93", "\xC3\x94", "\xC3\x95", "\xC3\x96", "\xC3\x98"}, "O"},
    {{"\xC3\xB2", "\xC3\xB3", "\xC3\xB4", "\xC3\xB5", "\xC3\xB6", "\xC3\xB8"}, "o"},
    {{"\xC3\x99", "\xC3\x9A", "\xC3\x9B", "\xC3\x9C"}, "U"},
    {{"\xC3\xB9", "\xC3\xBA", "\xC3\xBB", "\xC3\xBC"}, "u"},
    {{"\xC3\xDD", "\xC2\xA5"}, "Y"},
    {{"\xC3\xBD", "\xC3\xBF"}, "y"},
    {{"\xC3\xD0"}, "Dh"},
    {{"\xC3\xB0"}, "dh"},
    {{"\xC3\x86"}, "AE"},
    {{"\xC3\xA6"}, "ae"},
    {{"\xC2\xA3"}, "L"},
    {{"\xC2\xA6"}, "|"},
    {{"\xC2\xA7"}, "S"},
    {{"\xC3\x87"}, "C"},
    {{"\xC3\x91"}, "N"},
    {{"\xC3\xB1"}, "n"},
    {{"\xC3\x97"}, "x"},
    {{"\xC3\xB7"}, "/"},
    {{"\xC3\x9E"}, "Th"},
    {{"\xC3\x9F"}, "ss"},
    {{"\xC3\xBE"}, "ph"},
};
constexpr std::string_view kLeadBytes = "\xC3\xC2";  // row 29: a lead byte before a non-alphanumeric
constexpr std::string_view kOrphanReplacement = "*";

// What the one-pass replacing of stage 1 relies on: every sequence is a lead byte and a
// second byte that is none, and every row replaces by something.
constexpr bool SequencesArePairsFromLeadBytes() {
  for (const SequenceRow& row : kStage1) {
    if (row.replacement.empty()) return false;
    for (const std::string_view& sequence : row.sequences) {
      if (sequence.empty()) continue;
      const bool leads = sequence.size() == 2 && (sequence[0] == kLeadBytes[0] || sequence[0] == kLeadBytes[1]);
      if (!leads || sequence[1] == kLeadBytes[0] || sequence[1] == kLeadBytes[1]) return false;
    }
  }
  return true;
}
static_assert(SequencesArePairsFromLeadBytes());

struct CharacterRow {
  std::string_view characters;
  std::string_view replacement;
};

constexpr CharacterRow kStage2[] = {
    {"\xC1\xC0\xC3\xC2\xC4\xC5", "A"},
    {"\xE1\xE0\xE3\xE2\xE4\xE5", "a"},
    {"\xC9\xC8\xCA\xCB", "E"},
    {"\xE9\xE8\xEA\xEB\x80", "e"},
    {"\xCD\xCC\xCE\xCF\x7C", "I"},
    {"\xED\xEC\xEE\xEF", "i"},
    {"\xD3\xD2\xD5\xD4\xD6\xD8", "O"},
    {"\xF3\xF2\xF5\xF4\xF6\xF8", "o"},
    {"\xDA\xD9\xDB\xDC", "U"},
    {"\xFA\xF9\xFB\xFC", "u"},
    {"\xFD\xFF", "y"},
    {"\xDD", "Y"},
    {"\x8A\xA7\x24", "S"},
    {"\x9E\x8E", "z"},
    {"\xA3", "L"},
    {"\xC6", "AE"},
    {"\xE6", "ae"},
    {"\x8C", "OE"},
    {"\x9C", "oe"},
};

// The two lead bytes differ in the lowest bit only, so one masked compare tells either.
static_assert(static_cast<uint8_t>(kLeadBytes[0]) == 0xC3 && static_cast<uint8_t>(kLeadBytes[1]) == 0xC2);
bool IsLeadByte(char c) { return (static_cast<uint8_t>(c) & 0xFE) == 0xC2; }

// Blocks of a fixed count of bytes are tested at once, which the compiler turns into vector
// compares: lead bytes are rare, and a text holding one is read twice.
constexpr size_t kLeadBlock = 32;

bool BlockHoldsLeadByte(const char* bytes) {
  unsigned char found = 0;
  for (size_t k = 0; k < kLeadBlock; ++k) found |= static_cast<unsigned char>(IsLeadByte(bytes[k]));
  return found != 0;
}

size_t NextLeadByte(std::string_view text, size_t from) {
  while (from + kLeadBlock <= text.size() && !BlockHoldsLeadByte(text.data() + from)) from += kLeadBlock;
  while (from < text.size() && !IsLeadByte(text[from])) ++from;
  return from;
}

bool IsOrphanLeadAt(std::string_view text, size_t at) {
  return IsLeadByte(text[at]) && at + 1 < text.size() && !IsAsciiLetterOrDigit(text[at + 1]);
}

// Lead bytes are rare in a body, so each is sought with find (memchr) rather than byte by byte.
bool HasOrphanLead(std::string_view text) {
  for (char lead : kLeadBytes)
    for (size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1))
      if (IsOrphanLeadAt(text, at)) return true;
  return false;
}

// The stage-1 replacement of each lead byte and second byte; where rows share a sequence,
// the earlier row's, as when the rows are applied one after another.
class SequenceTable {
 public:
  SequenceTable() {
    for (const SequenceRow& row : kStage1)
      for (std::string_view sequence : row.sequences)
        if (!sequence.empty() && At(sequence[0], sequence[1]).empty()) At(sequence[0], sequence[1]) = row.replacement;
  }
  std::string_view Replacement(char lead, char second) const { return At(lead, second); }

 private:
  std::string_view& At(char lead, char second) { return table_[lead == kLeadBytes[1]][static_cast<uint8_t>(second)]; }
  const std::string_view& At(char lead, char second) const {
    return table_[lead == kLeadBytes[1]][static_cast<uint8_t>(second)];
  }
  std::array<std::array<std::string_view, 256>, 2> table_{};
};

// The replacement for the two bytes at `at` (a lead byte), if a row has one. No sequence's
// second byte is a lead byte, so the rows' matches never overlap and trying every row at
// each lead byte in one pass replaces what a pass per row would.
std::optional<std::string_view> SequenceAt(std::string_view text, size_t at) {
  static const SequenceTable table;
  if (at + 1 >= text.size()) return std::nullopt;
  const std::string_view replacement = table.Replacement(text[at], text[at + 1]);
  if (replacement.empty()) return std::nullopt;
  return replacement;
}

std::optional<std::string_view> OrphanLeadAt(std::string_view text, size_t at) {
  if (IsOrphanLeadAt(text, at)) return kOrphanReplacement;
  return std::nullopt;
}

// Left to right, non-overlapping; every stage-1 sequence is two bytes from a lead byte on.
template <typename ReplacementAt>
std::string ReplaceAtLeadBytes(std::string_view text, ReplacementAt replacementAt) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t at = NextLeadByte(text, 0); at < text.size(); at = NextLeadByte(text, at)) {
    const std::optional<std::string_view> replacement = replacementAt(text, at);
    if (!replacement) {
      ++at;
      continue;
    }
    out.append(text, copied, at - copied);
    out += *replacement;
    at += 2;
    copied = at;
  }
  out.append(text, copied);
  return out;
}

// Stage 2 as one map from byte to replacement; where rows share a byte, the earlier row's,
// as when the rows are applied one after another.
class CharacterTable {
 public:
  CharacterTable() {
    for (const CharacterRow& row : kStage2)
      for (char c : row.characters)
        if (table_[static_cast<uint8_t>(c)].empty()) table_[static_cast<uint8_t>(c)] = row.replacement;
    for (size_t b = 0; b < table_.size(); ++b) {
      single_[b] = table_[b].size() == 1 ? table_[b][0] : static_cast<char>(b);
      extra_[b] = static_cast<uint8_t>(table_[b].size() > 1 ? table_[b].size() - 1 : 0);
    }
  }
  std::string_view Replacement(char c) const { return table_[static_cast<uint8_t>(c)]; }
  // The byte itself, or its one-letter replacement.
  char Single(char c) const { return single_[static_cast<uint8_t>(c)]; }
  // The bytes a two-letter replacement adds.
  size_t Extra(char c) const { return extra_[static_cast<uint8_t>(c)]; }

 private:
  std::array<std::string_view, 256> table_{};
  std::array<char, 256> single_{};
  std::array<uint8_t, 256> extra_{};
};

// What the one pass of stage 2 relies on: no row's replacement holds a byte that any row
// folds, so a replaced byte is never folded again and the order of the rows matters only
// where they share a byte.
constexpr bool ReplacementsAreFinal() {
  for (const CharacterRow& row : kStage2) {
    if (row.replacement.empty()) return false;
    for (const CharacterRow& other : kStage2)
      for (char c : row.replacement)
        if (other.characters.find(c) != std::string_view::npos) return false;
  }
  return true;
}
static_assert(ReplacementsAreFinal());

// The ASCII bytes stage 2 folds; every other byte it folds is above 127.
constexpr std::string_view kFoldedAscii = "|$";

constexpr bool FoldsOnlyListedAscii() {
  for (const CharacterRow& row : kStage2)
    for (char c : row.characters)
      if (static_cast<uint8_t>(c) < 0x80 && kFoldedAscii.find(c) == std::string_view::npos) return false;
  for (char listed : kFoldedAscii) {
    bool folded = false;
    for (const CharacterRow& row : kStage2) folded = folded || row.characters.find(listed) != std::string_view::npos;
    if (!folded) return false;
  }
  return true;
}
static_assert(FoldsOnlyListedAscii() && kFoldedAscii.size() == 2);

// A block is tested a fixed count of bytes at a time, which the compiler turns into vector
// compares: most blocks of a body hold no byte stage 2 folds and are left as they are.
constexpr size_t kFoldBlock = 32;

bool BlockMayFold(const unsigned char* bytes) {
  unsigned char found = 0;
  for (size_t k = 0; k < kFoldBlock; ++k)
    found |= static_cast<unsigned char>((bytes[k] >= 0x80) | (bytes[k] == static_cast<unsigned char>(kFoldedAscii[0])) |
                                        (bytes[k] == static_cast<unsigned char>(kFoldedAscii[1])));
  return found != 0;
}

// One-letter replacements are written over the byte in place; the few two-letter ones
// ("AE", "oe") need a second pass into a longer string, taken only when one occurs.
void FoldCharacters(std::string& text) {
  static const CharacterTable table;
  size_t longer = 0;
  const auto fold = [&](char& c) {
    longer += table.Extra(c);
    c = table.Single(c);
  };
  auto* bytes = reinterpret_cast<unsigned char*>(text.data());
  size_t i = 0;
  for (; i + kFoldBlock <= text.size(); i += kFoldBlock)
    if (BlockMayFold(bytes + i))
      for (size_t k = i; k < i + kFoldBlock; ++k) fold(text[k]);
  for (; i < text.size(); ++i) fold(text[i]);
  if (longer == 0) return;
  std::string out;
  out.reserve(text.size() + longer);
  for (char c : text) {
    const std::string_view replacement = table.Replacement(c);
    if (replacement.size() > 1)
      out += replacement;
    else
      out += c;
  }
  text = std::move(out);
}

}  // namespace

void FoldTyposInPlace(std::string& text) {
  if (HasOrphanLead(text)) {  // tested once, on the text before any row
    text = ReplaceAtLeadBytes(text, SequenceAt);
    text = ReplaceAtLeadBytes(text, OrphanLeadAt);
  }
  FoldCharacters(text);
}

std::string FoldTypos(std::string_view input) {
  std::string text(input);
  FoldTyposInPlace(text);
  return text;
}

void TSpamFilter::CleanTypos(bool rawBody) {
  ProcScope proc(*this, "CleanTypos");
  if (rawBody) {
    FoldTyposInPlace(RawBody);
    return;
  }
  FoldTyposInPlace(BodyText);
  FoldTyposInPlace(Subject);
}

}  // namespace korvant
