// Which of 64 bytes belong to a byte class, as one bit each.
//
// A run search over a class needs to know, for a block of text, where the class's bytes
// stand; asking byte by byte is a branch per byte that real mail mispredicts half the time.
// Where the processor has AVX2 a block is classified 32 bytes at a time through two
// nibble look-ups; elsewhere a plain table loop gives the same bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvant {

class ByteClassMask {
 public:
  static constexpr size_t kBlock = 64;

  explicit ByteClassMask(const std::array<bool, 256>& bytes);

  // Bit i set where bytes[i] is in the class, for the `count` bytes at `bytes` (count <= 64;
  // the bits past `count` are clear).
  uint64_t Of(const uint8_t* bytes, size_t count) const {
    return count == kBlock && wide_ ? Wide(bytes) : Plain(bytes, count);
  }

  // The two ways to the same bits; exposed so tests can hold them to each other.
  uint64_t Plain(const uint8_t* bytes, size_t count) const;
  uint64_t Wide(const uint8_t* bytes) const;  // only where WideAvailable()
  static bool WideAvailable();

 private:
  std::array<bool, 256> bytes_;
  // For each low nibble, the class's high nibbles 0-7 (rowsLow_) and 8-15 (rowsHigh_) as bits;
  // each table twice, once per 16-byte lane.
  alignas(32) std::array<uint8_t, 32> rowsLow_{};
  alignas(32) std::array<uint8_t, 32> rowsHigh_{};
  bool wide_ = false;
};

// Where the leftmost run of at least `least` bytes of the class (1 to kBlock) begins in `text`
// at or after `from`; npos when there is none.
size_t FindRunStart(const ByteClassMask& mask, std::string_view text, size_t from, size_t least);

}  // namespace korvant
