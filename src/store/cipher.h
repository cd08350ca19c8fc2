// Encode/Decode: text <-> one Base64 line over enciphered bytes.
#pragma once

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

// The key passphrase: $KORVANT_KEY when set, else "KORVANT".
std::string KeyPassphrase();

// A type outside 0..7 yields an empty text.
std::string Encode(std::string_view text, CipherType type = kStoreCipher);

// Throws ECipherException("Invalid Base64 Character") or ("Invalid file format").
std::string Decode(std::string_view text, CipherType type = kStoreCipher);

}  // namespace korvant
