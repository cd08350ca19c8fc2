// Message text is Windows-1252 bytes held in std::string and never converted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvant {

using StringList = std::vector<std::string>;

// Splits at CR LF, a lone CR and a lone LF; a break at the very end adds no empty line.
StringList SplitLines(std::string_view text);

// Every line, the last included, is followed by CR LF.
std::string JoinLines(const StringList& lines);

// Removes leading/trailing bytes whose code is 32 or less.
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

// ASCII letters and digits; with "_" they are the word bytes of the pattern dialect ("\w").
inline bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
inline bool IsAsciiWordByte(char c) { return IsAsciiLetterOrDigit(c) || c == '_'; }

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

}  // namespace korvant
