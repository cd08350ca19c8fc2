// The words of a text in any script, as the learner counts them: runs of letters, marks
// and digits, case-folded and normalised (Unicode NFKC with case folding, so "FREE",
// "Free" and the full-width "ＦＲＥＥ" are one word). Scripts written without spaces
// (Chinese, Japanese, Thai, Lao, Khmer, Myanmar) give overlapping pairs of characters.
#pragma once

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

// Calls `word` for each word of the UTF-8 text in order (repeats included); stops early
// when it returns false. Malformed UTF-8 counts as no letter.
void ForEachWord(std::string_view utf8, const WordLimits& limits, const std::function<bool(std::string_view)>& word);

// The text case-folded and NFKC-normalised.
std::string FoldedText(std::string_view utf8);

}  // namespace korvant
