// The one regular-expression dialect every rule is written in, on top of PCRE2.
//
// Texts are Windows-1252 bytes. The dialect differs from plain PCRE2 in a few places,
// all handled here so rule authors never think about them:
//   - "\w", "\W", "\b" and POSIX classes cover ASCII only; "\s" is blank, TAB, CR, LF, FF
//     (not VT);
//   - case-insensitive matching folds by code page 1252 (ä/Ä, š/Š, ÿ/Ÿ ...);
//   - a "{" that does not open {n}, {n,} or {n,m} is literal, and so is a "}" that closes
//     nothing (".{,10}" matches the text "{,10}" after one character);
//   - "$" anchors only at the very end of the text unless m is on;
//   - a line break is CR LF, a lone CR or a lone LF (for "^"/"$" under m, and "." without s).
// Compiled code is cached process-wide by expression and modifiers, so building a fresh
// object per rule costs a look-up, not a compilation (for an expression a thread used
// lately, at the same address, not even a copy or a hash of it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvant {

// A pattern that does not compile; what() is PCRE2's own message.
class EPatternError : public std::runtime_error {
 public:
  EPatternError(const std::string& message, size_t offset)
      : std::runtime_error(message), offset_(offset) {}
  // Byte offset in the expression where compilation stopped.
  size_t Offset() const { return offset_; }

 private:
  size_t offset_;
};

// A fresh pattern object has i off, r on, s on, g on, m off, x off.
struct PatternModifiers {
  bool i = false;  // case-insensitive, folding by code page 1252
  bool r = true;   // Cyrillic range extension of the dialect; meaningless for 1252 text, kept for completeness
  bool s = true;   // "." also matches line breaks
  bool g = true;   // greedy quantifiers; off makes every quantifier lazy, "?"-suffixed ones too
  bool m = false;  // "^" and "$" at every line instead of only at the text's ends
  bool x = false;  // extended syntax: blanks ignored, "#" starts a comment

  bool operator==(const PatternModifiers&) const = default;
};

struct CompiledPattern;
class ByteClassMask;

// One character class repeated between `min` and `max` times (npos: no bound); the bytes
// it matches, as PCRE2 reads the class.
struct ClassRun {
  std::array<bool, 256> bytes{};
  size_t min = 1;
  size_t max = 1;
  bool lazy = false;

  bool IsSingleByte() const { return min == 1 && max == 1; }
};

class Pattern {
 public:
  static constexpr size_t npos = std::string_view::npos;

  Pattern() = default;
  explicit Pattern(std::string_view expression, PatternModifiers modifiers = {});

  void SetExpression(std::string_view expression);
  const std::string& Expression() const;

  // Changed freely between searches; the next search compiles (or fetches) accordingly.
  PatternModifiers Modifiers;

  // Searches `text` from byte `offset` on (earlier bytes still count for look-behind and \b).
  // Throws EPatternError when the expression does not compile (an empty one included).
  // A search that runs into the match limit or the JIT stack limit yields false and
  // sets LimitHit(). `text` must stay alive while match results are read or ExecNext runs.
  bool Exec(std::string_view text, size_t offset = 0);

  // Searches on from the end of the last match (one byte further after an empty match).
  bool ExecNext();

  // Byte offset and length of a group of the last match (0 = whole match);
  // npos / 0 when there is no match or the group took no part.
  size_t MatchPos(size_t group = 0) const;
  size_t MatchLen(size_t group = 0) const;
  std::string Match(size_t group = 0) const;
  // Number of capturing groups of the expression (valid after a search).
  size_t SubExprCount() const;

  // Replaces all non-overlapping matches from left to right. In `replacement`, "$0" is the
  // whole match and "$1".."$9" are groups (empty when a group took no part); any other "$"
  // is literal. A search that hits a limit ends the replacing; the rest stays as it was.
  std::string Replace(std::string_view text, std::string_view replacement);
  // The same, written back into `text`; a text without a match is left untouched, uncopied.
  void ReplaceIn(std::string& text, std::string_view replacement);

  // The class and counts when the expression is one character class, alone or repeated by "+",
  // {n}, {n,} or {n,m} (n >= 1), as the engine searches it; else null. Throws EPatternError
  // when the expression does not compile.
  const ClassRun* OneClassRun();

  // The last search of this object gave up on a limit (counted as no match).
  bool LimitHit() const { return limitHit_; }
  // Searches that gave up on a limit in the whole process so far.
  static uint64_t LimitHitCount();

 private:
  const CompiledPattern& Compiled();
  bool SearchAt(size_t offset);
  bool FindRunOf(const ClassRun& run, size_t offset);
  bool FindRunByMask(const ClassRun& run, const ByteClassMask& mask, size_t offset);
  // Longest least count the block-mask search handles; longer ones read byte by byte.
  static constexpr size_t kLongestMaskedRun = 64;
  const ClassRun* SingleByteClass();
  std::string ReplaceFromMatch(std::string_view text, std::string_view replacement);
  std::string ReplaceBytes(const std::array<bool, 256>& bytes, std::string_view text, std::string_view replacement);
  void OverwriteBytes(const std::array<bool, 256>& bytes, std::string& text, char replacement);
  void ForgetSearch(std::string_view text);

  std::string expression_;  // only while no compiled code holds the expression
  std::shared_ptr<const CompiledPattern> compiled_;
  PatternModifiers compiledModifiers_;
  std::string_view subject_;
  std::vector<size_t> ovector_;  // pairs of start/end offsets; empty = no match
  bool limitHit_ = false;
};

// The dialect's caseless folding: for each byte, the byte it is compared as under i (so a
// caseless back reference matches a byte whose folding equals the group's).
const uint8_t* FoldingTable();

// Searches skip PCRE2 where the texts every match holds are missing; off, every search goes to
// PCRE2 (for tests comparing the two).
void SetRequiredTextGuards(bool on);
// Those texts as the search looks for them (lower-case under i); exposed for tests.
std::vector<std::string> RequiredTextsOf(std::string_view expression, PatternModifiers modifiers);

// The dialect written as PCRE2 syntax; exposed for tests and diagnostics.
std::string TranslatePattern(std::string_view expression, bool caseless, bool lazy = false);
// The same for a prefilter: every counted repeat whose upper count has more than two digits,
// or none, turned into "*" or "+". It matches every text the expression matches.
std::string TranslateForPrefilter(std::string_view expression, bool caseless);

}  // namespace korvant
