// Encode/Decode: text <-> one Base64 line over enciphered bytes.
//
// The keys are never stored: every call derives them again from the key passphrase, and no
// state is shared between calls, so the main thread and a POP3 session may call at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvant {

class ECipherException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class CipherType : uint8_t {
  BlowfishEcb = 0, BlowfishCbc = 1, DesEcb = 2, DesCbc = 3,
  TripleDesEcb = 4, TripleDesCbc = 5, AesEcb = 6, AesCbc = 7,
};

// Every caller of the program uses this one.
inline constexpr CipherType kStoreCipher = CipherType::TripleDesEcb;

// The key passphrase: $KORVANT_KEY when set and not empty, else "KORVANT".
std::string KeyPassphrase();

// First 2048 bits of the fractional part of pi, most significant first: the start of the
// key digest area.
inline constexpr size_t kKeyDigestAreaSize = 256;
extern const std::array<uint8_t, kKeyDigestAreaSize> kPiFraction;

// The first `length` bytes (at most kKeyDigestAreaSize, else std::out_of_range) of the
// digest of the passphrase; shorter keys are prefixes of longer ones.
std::string KeyDigest(std::string_view passphrase, size_t length);

// A type outside 0..7 yields an empty text. The chained types start with a block taken from
// the millisecond clock; the second form takes that clock value from the caller.
std::string Encode(std::string_view text, CipherType type = kStoreCipher);
std::string Encode(std::string_view text, CipherType type, uint32_t startTick);

// Throws ECipherException("Invalid Base64 Character") or ("Invalid file format").
// A type outside 0..7 yields an empty text.
std::string Decode(std::string_view text, CipherType type = kStoreCipher);

}  // namespace korvant
