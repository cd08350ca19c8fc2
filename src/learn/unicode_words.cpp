/*
 * Splits text that holds bytes beyond ASCII into words through ICU: the text is first
 * NFKC-normalised and case-folded into UTF-16, then cut into maximal runs of characters of one
 * kind. Each run of a spaced script becomes one word under the length limits, and each run of an
 * unspaced script becomes overlapping pairs of characters. WordEmitter builds every word in one
 * reused buffer and stops the whole walk once the callback returns false. When the normaliser
 * cannot be had or fails, plain case folding is used instead.
 */
#include "learn/unicode_words.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace korvant {

namespace {

// Other marks anything that is not a letter, mark or decimal digit; such runs only separate words
// and give none.
enum class CharKind { Other, Spaced, Unspaced };

bool IsUnspacedScript(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(c, &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      // The long-vowel and iteration marks of Japanese belong to no single script.
      return c == 0x30FC || c == 0x3005 || c == 0x309D || c == 0x309E || c == 0x30FD || c == 0x30FE;
  }
}

CharKind KindOf(UChar32 c) {
  const int8_t type = u_charType(c);
  const bool wordChar = (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK) & U_MASK(type);
  if (!wordChar) return CharKind::Other;
  return IsUnspacedScript(c) ? CharKind::Unspaced : CharKind::Spaced;
}

const icu::Normalizer2* Folding() {
  UErrorCode status = U_ZERO_ERROR;
  // Kept in a function-local static, so the instance is fetched once and shared by every later
  // call.
  static const icu::Normalizer2* const normalizer = icu::Normalizer2::getNFKCCasefoldInstance(status);
  return U_SUCCESS(status) ? normalizer : nullptr;
}

icu::UnicodeString Folded(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  const icu::Normalizer2* normalizer = Folding();
  if (!normalizer) return text.foldCase();
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString folded = normalizer->normalize(text, status);
  return U_SUCCESS(status) ? folded : text.foldCase();
}

// Builds each word once in a reused buffer.
class WordEmitter {
 public:
  WordEmitter(const WordLimits& limits, const std::function<bool(std::string_view)>& word)
      : limits_(limits), word_(word) {}

  bool Spaced(const icu::UnicodeString& text, int32_t start, int32_t end, size_t characters) {
    // Lengths count code points, not bytes: with minLength 3, a word of three Cyrillic letters
    // (six bytes) still counts.
    if (characters < limits_.minLength) return true;
    buffer_.clear();
    if (characters > limits_.maxLength) {
      buffer_ = "long:";
      // With maxLength 30 and longPrefix 8, a 40-character run gives "long:" and its first 8
      // characters; moveIndex32 never splits a surrogate pair.
      end = text.moveIndex32(start, static_cast<int32_t>(limits_.longPrefix));
    }
    text.tempSubStringBetween(start, end).toUTF8String(buffer_);
    return word_(buffer_);
  }

  // Overlapping pairs; a lone character stands for itself.
  bool Unspaced(const icu::UnicodeString& text, int32_t start, int32_t end) {
    // Example: the run ABC gives AB then BC, and a run of just A gives A.
    const int32_t second = text.moveIndex32(start, 1);
    if (second >= end) return Emit(text, start, end);
    for (int32_t first = start, next = second; next < end; first = next, next = text.moveIndex32(next, 1)) {
      if (!Emit(text, first, text.moveIndex32(next, 1))) return false;
    }
    return true;
  }

 private:
  bool Emit(const icu::UnicodeString& text, int32_t start, int32_t end) {
    buffer_.clear();
    text.tempSubStringBetween(start, end).toUTF8String(buffer_);
    return word_(buffer_);
  }

  const WordLimits& limits_;
  // Held by reference, so the emitter must not outlive the call of UnicodeRunWords that made it.
  const std::function<bool(std::string_view)>& word_;
  std::string buffer_;
};

bool UnicodeWords(std::string_view utf8, WordEmitter& emit) {
  const icu::UnicodeString text = Folded(utf8);
  const int32_t length = text.length();
  int32_t i = 0;
  while (i < length) {
    const CharKind kind = KindOf(text.char32At(i));
    const int32_t start = i;
    size_t characters = 0;
    // A change of kind ends the run, so Latin letters followed directly by Han characters become
    // two runs.
    while (i < length && KindOf(text.char32At(i)) == kind) {
      i = text.moveIndex32(i, 1);
      ++characters;
    }
    bool more = true;
    if (kind == CharKind::Spaced) more = emit.Spaced(text, start, i, characters);
    if (kind == CharKind::Unspaced) more = emit.Unspaced(text, start, i);
    if (!more) return false;
  }
  return true;
}

}  // namespace

namespace words_detail {

bool UnicodeRunWords(std::string_view run, const WordLimits& limits, const std::function<bool(std::string_view)>& word) {
  WordEmitter emit(limits, word);
  return UnicodeWords(run, emit);
}

}  // namespace words_detail

// Only folds; the text is neither split into words nor held to any length limit.
std::string FoldedText(std::string_view utf8) {
  std::string out;
  Folded(utf8).toUTF8String(out);
  return out;
}

}  // namespace korvant
