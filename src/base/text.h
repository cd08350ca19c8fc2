// Message text is Windows-1252 bytes held in std::string and never converted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvant {

using StringList = std::vector<std::string>;

// A text given as pieces that belong one after the other, for texts too large to join.
using TextPieces = std::vector<std::string_view>;

// Splits at CR LF, a lone CR and a lone LF; a break at the very end adds no empty line.
StringList SplitLines(std::string_view text);

// Every line, the last included, is followed by CR LF.
std::string JoinLines(const StringList& lines);

// Where the next CR or LF of a text lies. Each of the two is found with memchr, which reads
// many bytes a step, and searched again only once the reading has passed it, so a text is
// read at most twice however its lines end.
class LineBreakFinder {
 public:
  explicit LineBreakFinder(std::string_view text) : text_(text) {}
  // The first CR or LF at or after `from` (the text's size when there is none). `from`
  // never goes back between calls.
  size_t NextBreak(size_t from);

 private:
  std::string_view text_;
  size_t cr_ = 0;
  size_t lf_ = 0;
  bool searched_ = false;
};

// The lines of a text as SplitLines gives them, one view at a time: a message of many
// megabytes need not be split to read its header block.
class TextLineReader {
 public:
  explicit TextLineReader(std::string_view text) : text_(text), breaks_(text) {}
  // The next line without its break; false past the last one.
  bool Next(std::string_view& line);
  // Where the next line starts (the text's size past the last one).
  size_t Position() const { return pos_; }

 private:
  std::string_view text_;
  LineBreakFinder breaks_;
  size_t pos_ = 0;
};

// The text JoinLines(SplitLines(text)) gives: every break (CR LF, a lone CR, a lone LF)
// made CR LF and a last line without one given it.
bool HasNormalLineEnds(std::string_view text);
// Returns `text` itself (no copy) when it already has them.
std::string NormalizeLineEnds(std::string text);

// The same while a text arrives in pieces (a CR may end one piece and its LF begin the next),
// appended to `out`.
class LineEndNormalizer {
 public:
  explicit LineEndNormalizer(std::string& out) : out_(out) {}
  void Append(std::string_view piece);
  // Ends a last line that has no break.
  void Finish();

 private:
  std::string& out_;
  bool afterCr_ = false;   // the last byte was a CR: an LF right after it belongs to it
  bool lineOpen_ = false;  // bytes of a line without its break yet
};

// Only bytes whose code is 32 or less (what Trim removes), without making the trimmed copy.
bool IsBlank(std::string_view text);

// Removes leading/trailing bytes whose code is 32 or less.
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
// Trim's work on the text itself, for a text that is not needed as it was.
void TrimInPlace(std::string& text);

// ASCII letters and digits; with "_" they are the word bytes of the pattern dialect ("\w").
inline bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
inline bool IsAsciiWordByte(char c) { return IsAsciiLetterOrDigit(c) || c == '_'; }

// ASCII case alone, for names, keywords and hosts, which are ASCII: cheaper than code page
// 1252's mapping, and no byte above 127 folds to an ASCII letter in either.
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLowered(std::string_view text);
// Whether `text` begins with `lowerCase` (lower-case ASCII), `text`'s letters in either case.
inline bool StartsWithAsciiLower(std::string_view text, std::string_view lowerCase) {
  if (text.size() < lowerCase.size()) return false;
  for (size_t i = 0; i < lowerCase.size(); ++i)
    if (AsciiLower(text[i]) != lowerCase[i]) return false;
  return true;
}

// Case mapping of code page 1252: A-Z, C0-DE (not D7), 8A/8C/8E, 9F<->FF.
char LowerChar1252(char c);
char UpperChar1252(char c);
std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);
bool EqualsCaseless(std::string_view a, std::string_view b);
bool StartsWithCaseless(std::string_view text, std::string_view prefix);

// Case-insensitive search of a list; -1 when nothing matches.
int IndexOfCaseless(const StringList& list, std::string_view text);

// Header block: every line before the first empty line.
size_t HeaderLineCount(const StringList& lines);

// The value of the first header line called `name` (any letter case) in the header block of
// `message`, continuation lines joined, blanks around it trimmed; empty when there is none.
std::string FirstHeaderValue(std::string_view message, std::string_view name);

}  // namespace korvant
