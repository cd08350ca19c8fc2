// CleanTypos: accented and look-alike characters folded to plain letters, so that the body
// and subject rules see "viagra" however it was dressed up. Stage 1 catches UTF-8 text
// read as Windows-1252 bytes; stage 2 folds single Windows-1252 characters.
#include <array>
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

bool IsAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsOrphanLeadAt(std::string_view text, size_t at) {
  return kLeadBytes.find(text[at]) != std::string_view::npos && at + 1 < text.size() &&
         !IsAsciiAlphanumeric(text[at + 1]);
}

bool HasOrphanLead(std::string_view text) {
  for (size_t at = text.find_first_of(kLeadBytes); at != std::string_view::npos;
       at = text.find_first_of(kLeadBytes, at + 1))
    if (IsOrphanLeadAt(text, at)) return true;
  return false;
}

const std::string_view* SequenceAt(const SequenceRow& row, std::string_view text, size_t at) {
  for (const std::string_view& sequence : row.sequences)
    if (!sequence.empty() && text.substr(at, sequence.size()) == sequence) return &sequence;
  return nullptr;
}

// Left to right, non-overlapping, any of the row's sequences.
std::string ApplySequenceRow(std::string_view text, const SequenceRow& row) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (const std::string_view* sequence = SequenceAt(row, text, at)) {
      out += row.replacement;
      at += sequence->size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

std::string ReplaceOrphanLeads(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (IsOrphanLeadAt(text, at)) {
      out += kOrphanReplacement;
      at += 2;
    } else {
      out += text[at++];
    }
  }
  return out;
}

std::string ApplyCharacterRow(std::string_view text, const CharacterRow& row) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (row.characters.find(c) != std::string_view::npos)
      out += row.replacement;
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string FoldTypos(std::string_view input) {
  std::string text(input);
  if (HasOrphanLead(text)) {  // tested once, on the text before any row
    for (const SequenceRow& row : kStage1) text = ApplySequenceRow(text, row);
    text = ReplaceOrphanLeads(text);
  }
  for (const CharacterRow& row : kStage2)
    if (text.find_first_of(row.characters) != std::string::npos) text = ApplyCharacterRow(text, row);
  return text;
}

void TSpamFilter::CleanTypos(bool rawBody) {
  ProcScope proc(*this, "CleanTypos");
  if (rawBody) {
    RawBody = FoldTypos(RawBody);
    return;
  }
  BodyText = FoldTypos(BodyText);
  Subject = FoldTypos(Subject);
}

}  // namespace korvant
