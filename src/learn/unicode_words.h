// The words of a text in any script, as the learner counts them: runs of letters, marks
// and digits, case-folded and normalised (Unicode NFKC with case folding, so "FREE",
// "Free" and the full-width "ＦＲＥＥ" are one word). Scripts written without spaces
// (Chinese, Japanese, Thai, Lao, Khmer, Myanmar) give overlapping pairs of characters.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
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
// would change none of its bytes, so the copy is saved.
template <typename Word>
bool AsciiRunWord(std::string_view run, bool hasCapital, const WordLimits& limits, std::string& buffer, Word& word) {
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
  for (size_t i = copied; i < buffer.size(); ++i)
    if (buffer[i] >= 'A' && buffer[i] <= 'Z') buffer[i] = static_cast<char>(buffer[i] - 'A' + 'a');
  return word(std::string_view(buffer));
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
  using words_detail::ClassOf;
  std::string buffer;
  size_t i = 0;
  while (i < utf8.size()) {
    while (i < utf8.size() && ClassOf(utf8[i]) == 0) ++i;
    size_t end = i;
    unsigned char classes = 0;  // of all the run's bytes
    for (unsigned char c; end < utf8.size() && (c = ClassOf(utf8[end])) != 0; ++end) classes |= c;
    if (end == i) break;
    const std::string_view run = utf8.substr(i, end - i);
    const bool more = (classes & words_detail::kBeyondAscii) == 0
                          ? words_detail::AsciiRunWord(run, (classes & words_detail::kCapital) != 0, limits, buffer, word)
                          : words_detail::UnicodeRunWords(run, limits, std::ref(word));
    if (!more) return;
    i = end;
  }
}

// The text case-folded and NFKC-normalised.
std::string FoldedText(std::string_view utf8);

}  // namespace korvant
