#include "base/byte_class_mask.h"

#include <immintrin.h>

#include <algorithm>

#include "base/cpu_features.h"

namespace korvant {

ByteClassMask::ByteClassMask(const std::array<bool, 256>& bytes) : bytes_(bytes), wide_(WideAvailable()) {
  for (int b = 0; b < 256; ++b) {
    if (!bytes[b]) continue;
    const int low = b & 0x0F;
    const int high = b >> 4;
    std::array<uint8_t, 32>& rows = high < 8 ? rowsLow_ : rowsHigh_;
    rows[low] |= static_cast<uint8_t>(1u << (high & 7));
    rows[low + 16] = rows[low];
  }
}

bool ByteClassMask::WideAvailable() { return HasAvx2(); }

uint64_t ByteClassMask::Plain(const uint8_t* bytes, size_t count) const {
  uint64_t mask = 0;
  for (size_t i = 0; i < count; ++i) mask |= uint64_t{bytes_[bytes[i]]} << i;
  return mask;
}

namespace {

// A byte is in the class when its low nibble's row holds the bit of its high nibble; the high
// nibble picks its bit from one of two tables (the other gives 0), so each row table is
// looked up without a choice between them.
__attribute__((target("avx2"))) uint32_t WideMask32(const uint8_t* bytes, __m256i rowsLow, __m256i rowsHigh) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i bitOfLowHalf = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i bitOfHighHalf = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, -128,  //
                                                 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
  const __m256i low = _mm256_and_si256(text, nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(text, 4), nibble);
  const __m256i inLowHalf =
      _mm256_and_si256(_mm256_shuffle_epi8(rowsLow, low), _mm256_shuffle_epi8(bitOfLowHalf, high));
  const __m256i inHighHalf =
      _mm256_and_si256(_mm256_shuffle_epi8(rowsHigh, low), _mm256_shuffle_epi8(bitOfHighHalf, high));
  const __m256i outside = _mm256_cmpeq_epi8(_mm256_or_si256(inLowHalf, inHighHalf), _mm256_setzero_si256());
  return ~static_cast<uint32_t>(_mm256_movemask_epi8(outside));
}

__attribute__((target("avx2"))) uint64_t WideMask64(const uint8_t* bytes, const uint8_t* rowsLow,
                                                    const uint8_t* rowsHigh) {
  const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(rowsLow));
  const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(rowsHigh));
  return WideMask32(bytes, low, high) | uint64_t{WideMask32(bytes + 32, low, high)} << 32;
}

}  // namespace

uint64_t ByteClassMask::Wide(const uint8_t* bytes) const {
  return WideMask64(bytes, rowsLow_.data(), rowsHigh_.data());
}

// A bit per byte in the class for the 64 bytes from `start` and the 64 after them, and each
// bit kept only where the next `least` bits are all set (the AND of the mask shifted by 1, 2,
// 4 ... ones, doubling the run each time). A run of up to 64 starting in the first block ends
// within the two, and bits past the text's end are clear, so the lowest bit left is the
// leftmost start; a branch per byte, which real mail mispredicts, is never taken.
size_t FindRunStart(const ByteClassMask& mask, std::string_view text, size_t from, size_t least) {
  using Bits = unsigned __int128;
  constexpr size_t kBlock = ByteClassMask::kBlock;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto maskAt = [&](size_t at) -> uint64_t {
    return at >= text.size() ? 0 : mask.Of(bytes + at, std::min(kBlock, text.size() - at));
  };
  if (from > text.size()) return std::string_view::npos;
  size_t start = from;
  uint64_t current = maskAt(start);
  while (text.size() - start >= least) {
    const uint64_t next = maskAt(start + kBlock);
    Bits starts = current | Bits{next} << 64;
    size_t length = 1;
    for (; 2 * length <= least; length *= 2) starts &= starts >> length;
    if (length < least) starts &= starts >> (least - length);
    if (const auto first = static_cast<uint64_t>(starts)) return start + static_cast<size_t>(__builtin_ctzll(first));
    if (text.size() - start <= kBlock) break;
    start += kBlock;
    current = next;
  }
  return std::string_view::npos;
}

}  // namespace korvant
