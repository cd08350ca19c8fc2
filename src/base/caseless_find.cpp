#include "base/caseless_find.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/cpu_features.h"
#include "base/pattern.h"

namespace korvant {
namespace {

constexpr size_t npos = std::string_view::npos;

bool FoldedEqual(const char* place, std::string_view wanted) {
  const uint8_t* fold = FoldingTable();
  for (size_t i = 0; i < wanted.size(); ++i)
    if (fold[static_cast<uint8_t>(place[i])] != static_cast<uint8_t>(wanted[i])) return false;
  return true;
}

// A byte stands for the lower-case ASCII `wanted` when OR-ing in the case bit gives it, the
// case bit taken only for a letter: code page 1252 folds no byte above 0x7F to an ASCII one,
// and ASCII folds only letters.
struct CaselessByte {
  explicit CaselessByte(char wanted) : key(wanted), caseBit(wanted >= 'a' && wanted <= 'z' ? 0x20 : 0) {}
  char key;
  char caseBit;
};

struct EndsScan {
  size_t found = npos;
  size_t untested = 0;  // the first place the blocks did not test
};

// The two bytes tested per place: the one least likely to occur and the text's farther end
// from it, so a place rarely passes both unless it holds the text.
__attribute__((target("avx2"))) EndsScan ScanByEnds(std::string_view text, size_t from, std::string_view wanted,
                                                   size_t anchor) {
  const size_t other = anchor == wanted.size() - 1 ? 0 : wanted.size() - 1;
  const CaselessByte first(wanted[anchor]);
  const CaselessByte second(wanted[other]);
  const __m256i firstKey = _mm256_set1_epi8(first.key);
  const __m256i firstCase = _mm256_set1_epi8(first.caseBit);
  const __m256i secondKey = _mm256_set1_epi8(second.key);
  const __m256i secondCase = _mm256_set1_epi8(second.caseBit);
  size_t at = from;
  for (; at + wanted.size() - 1 + 32 <= text.size(); at += 32) {
    const auto* firstBytes = reinterpret_cast<const __m256i*>(text.data() + at + anchor);
    const auto* secondBytes = reinterpret_cast<const __m256i*>(text.data() + at + other);
    const __m256i firstSeen =
        _mm256_cmpeq_epi8(_mm256_or_si256(_mm256_loadu_si256(firstBytes), firstCase), firstKey);
    const __m256i secondSeen =
        _mm256_cmpeq_epi8(_mm256_or_si256(_mm256_loadu_si256(secondBytes), secondCase), secondKey);
    for (auto both = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(firstSeen, secondSeen))); both;
         both &= both - 1) {
      const size_t start = at + static_cast<size_t>(__builtin_ctz(both));
      if (FoldedEqual(text.data() + start, wanted)) return {start, at};
    }
  }
  return {npos, at};
}

}  // namespace

size_t FindCaselessTextByAnchor(std::string_view text, size_t from, std::string_view wanted, size_t anchor) {
  if (from > text.size() || text.size() - from < wanted.size()) return npos;
  const char lower = wanted[anchor];
  const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
  const size_t last = text.size() - wanted.size() + anchor;  // the anchor's last possible place
  const auto next = [&](char c, size_t at) -> size_t {
    if (at > last) return npos;
    const void* found = std::memchr(text.data() + at, c, last + 1 - at);
    return found ? static_cast<const char*>(found) - text.data() : npos;
  };
  size_t nextLower = next(lower, from + anchor);
  size_t nextUpper = upper == lower ? npos : next(upper, from + anchor);
  while (nextLower != npos || nextUpper != npos) {
    const size_t at = std::min(nextLower, nextUpper);
    const size_t start = at - anchor;
    if (FoldedEqual(text.data() + start, wanted)) return start;
    if (at == nextLower) nextLower = next(lower, at + 1);
    if (at == nextUpper) nextUpper = next(upper, at + 1);
  }
  return npos;
}

// The blocks of 32 places end where a load would pass the text's end; the places after them
// go to the memchr walk.
size_t FindCaselessTextByEnds(std::string_view text, size_t from, std::string_view wanted, size_t anchor) {
  if (wanted.empty() || from > text.size() || text.size() - from < wanted.size()) return npos;
  const EndsScan scan = ScanByEnds(text, from, wanted, anchor);
  return scan.found != npos ? scan.found : FindCaselessTextByAnchor(text, scan.untested, wanted, anchor);
}

bool CaselessTextByEndsAvailable() { return HasAvx2(); }

size_t FindCaselessText(std::string_view text, size_t from, std::string_view wanted, size_t anchor) {
  return CaselessTextByEndsAvailable() ? FindCaselessTextByEnds(text, from, wanted, anchor)
                                       : FindCaselessTextByAnchor(text, from, wanted, anchor);
}

}  // namespace korvant
