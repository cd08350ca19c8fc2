// The words of a text in any script, as the learner counts them: runs of letters, marks
// and digits, case-folded and normalised (Unicode NFKC with case folding, so "FREE",
// "Free" and the full-width "ＦＲＥＥ" are one word). Scripts written without spaces
// (Chinese, Japanese, Thai, Lao, Khmer, Myanmar) give overlapping pairs of characters.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvant {

struct WordLimits {
  size_t minLength = 3;   // characters; shorter words of spaced scripts say little
  size_t maxLength = 30;  // characters; longer words are mostly identifiers and encoded data...
  size_t longPrefix = 8;  // ...and count by their beginning: "long:" and this many characters
};

namespace words_detail {

// What a byte is to a word: kRun for ASCII letters and digits and every byte of a
// character beyond ASCII, kCapital besides for "A" to "Z", and the byte's own high bit. A
// table, as each byte of every text the learner reads is looked up; a run's bytes OR-ed
// together say at once whether it is ASCII and whether it holds a capital.
inline constexpr unsigned char kRun = 0x01;
inline constexpr unsigned char kCapital = 0x02;
inline constexpr unsigned char kBeyondAscii = 0x80;
inline constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) classes[c] = kRun | kBeyondAscii;
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) classes[c] = kRun;
    else if (c >= 'A' && c <= 'Z') classes[c] = kRun | kCapital;
  }
  return classes;
}();

inline unsigned char ClassOf(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// The words of a run that holds bytes above 0x7F: folding and NFKC need ICU.
bool UnicodeRunWords(std::string_view run, const WordLimits& limits, const std::function<bool(std::string_view)>& word);

// An ASCII run is one word. One without capitals is passed as it stands: lower-casing
// would change none of its bytes, so the copy is saved. Always inline: it runs for every
// run of the text, and called it cost a fifth of the word loop.
template <typename Word>
[[gnu::always_inline]] inline bool AsciiRunWord(std::string_view run, bool hasCapital, const WordLimits& limits,
                                                std::string& buffer, Word& word) {
  if (run.size() < limits.minLength) return true;
  std::string_view text = run;
  size_t copied = 0;
  if (run.size() > limits.maxLength) {
    buffer.assign("long:");
    text = run.substr(0, limits.longPrefix);
    copied = buffer.size();
  } else if (!hasCapital) {
    return word(run);
  } else {
    buffer.clear();
  }
  buffer.append(text);
  // Without a branch: whether each byte is a capital follows no pattern the processor learns.
  for (size_t i = copied; i < buffer.size(); ++i) {
    const auto c = static_cast<unsigned char>(buffer[i]);
    buffer[i] = static_cast<char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 'a' - 'A' : 0));
  }
  return word(std::string_view(buffer));
}

}  // namespace words_detail

namespace words_detail {

// Characters beyond ASCII that mail puts between ASCII words: the no-break space, the
// curly quotes, dashes and the bullet (and the bullet of code page 1252 read as Latin-1).
// None is a letter, mark or digit, and folding and NFKC neither drop one nor join it to its
// neighbours, so between ASCII letters and digits each parts two words as a space would.
inline constexpr std::array<std::string_view, 8> kPlainSeparators = {
    "\xC2\xA0",     "\xC2\x95",     "\xE2\x80\x93", "\xE2\x80\x94",
    "\xE2\x80\x99", "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\xA2"};

// The length of the plain separator `text` begins with; 0 when it begins with none.
inline size_t PlainSeparatorAt(std::string_view text) {
  for (std::string_view separator : kPlainSeparators)
    if (text.starts_with(separator)) return separator.size();
  return 0;
}

// A run whose bytes beyond ASCII are all plain separators is its ASCII words between them,
// exactly what the trip through ICU would give, at a fraction of its cost. Empty when the
// run holds anything else (or the limits could make a long word's prefix reach past its
// end, which ICU would read on into the next word), and ICU must read it.
template <typename Word>
std::optional<bool> WordsBetweenPlainSeparators(std::string_view run, const WordLimits& limits, std::string& buffer,
                                                Word& word) {
  if (limits.minLength == 0 || limits.longPrefix > limits.maxLength) return std::nullopt;
  for (size_t i = 0; i < run.size();) {
    const size_t step = static_cast<unsigned char>(run[i]) < 0x80 ? 1 : PlainSeparatorAt(run.substr(i));
    if (step == 0) return std::nullopt;
    i += step;
  }
  size_t start = 0;
  bool hasCapital = false;
  for (size_t i = 0;;) {
    if (i == run.size() || static_cast<unsigned char>(run[i]) >= 0x80) {
      if (!AsciiRunWord(run.substr(start, i - start), hasCapital, limits, buffer, word)) return false;
      if (i == run.size()) return true;
      i += PlainSeparatorAt(run.substr(i));
      start = i;
      hasCapital = false;
      continue;
    }
    hasCapital |= (ClassOf(run[i]) & kCapital) != 0;
    ++i;
  }
}

// The words of a run that holds bytes beyond ASCII. Out of line, as it is rare beside the
// ASCII runs.
template <typename Word>
[[gnu::noinline]] bool BeyondAsciiRunWords(std::string_view run, const WordLimits& limits, std::string& buffer,
                                           Word& word) {
  const std::optional<bool> plain = WordsBetweenPlainSeparators(run, limits, buffer, word);
  return plain ? *plain : UnicodeRunWords(run, limits, std::ref(word));
}

// What ends a gap between runs: a run's byte, or the NUL a std::string holds after its last
// byte (a NUL inside the text is a gap byte; the caller tells them apart by position).
inline constexpr std::array<bool, 256> kEndsGap = [] {
  std::array<bool, 256> ends{};
  for (int c = 0; c < 256; ++c) ends[c] = c == 0 || kByteClass[c] != 0;
  return ends;
}();

// With kTerminated the byte after the text is a NUL, whose class 0 ends a run as the end of
// the text would: the loops over the bytes then need no test of the position.
template <bool kTerminated, typename Word>
void WordsOf(std::string_view utf8, const WordLimits& limits, Word& word) {
  const char* const text = utf8.data();
  const size_t size = utf8.size();
  std::string buffer;
  size_t i = 0;
  while (true) {
    if constexpr (kTerminated) {
      while (!kEndsGap[static_cast<unsigned char>(text[i])]) ++i;
      if (text[i] == '\0') {
        if (i >= size) return;
        ++i;
        continue;
      }
    } else {
      while (i < size && ClassOf(text[i]) == 0) ++i;
      if (i >= size) return;
    }
    size_t end = i;
    unsigned char classes = 0;  // of all the run's bytes
    if constexpr (kTerminated) {
      for (unsigned char c; (c = ClassOf(text[end])) != 0; ++end) classes |= c;
    } else {
      for (unsigned char c; end < size && (c = ClassOf(text[end])) != 0; ++end) classes |= c;
    }
    const std::string_view run(text + i, end - i);
    const bool more = (classes & kBeyondAscii) == 0
                          ? AsciiRunWord(run, (classes & kCapital) != 0, limits, buffer, word)
                          : BeyondAsciiRunWords(run, limits, buffer, word);
    if (!more) return;
    i = end;
  }
}

}  // namespace words_detail

// Calls `word` (bool(std::string_view)) for each word of the UTF-8 text in order (repeats
// included); stops early when it returns false. Malformed UTF-8 counts as no letter.
// Most words are ASCII even in mail that is not: only runs that hold other characters
// take the trip through UTF-16 and the normaliser. A run ends at ASCII punctuation or
// space, which neither folding nor NFKC joins to a neighbour. A template, as it is called
// once for every word the learner reads.
template <typename Word>
void ForEachWord(std::string_view utf8, const WordLimits& limits, Word&& word) {
  words_detail::WordsOf<false>(utf8, limits, word);
}

// The same words; a std::string ends in a NUL, so its bytes are read without bound tests.
// (A template on the text so that a literal still takes the string_view form.)
template <typename Text, typename Word>
  requires std::same_as<Text, std::string>
void ForEachWord(const Text& utf8, const WordLimits& limits, Word&& word) {
  words_detail::WordsOf<true>(utf8, limits, word);
}

// The text case-folded and NFKC-normalised.
std::string FoldedText(std::string_view utf8);

}  // namespace korvant
