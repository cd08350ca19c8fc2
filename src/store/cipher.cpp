#include "store/cipher.h"

#include <nettle/aes.h>
#include <nettle/blowfish.h>
#include <nettle/cbc.h>
#include <nettle/des.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/platform.h"
#include "store/base64.h"

namespace korvant {

// Generated with `echo 'scale=720; p=4*a(1); obase=16; p' | BC_LINE_LENGTH=0 bc -l` and
// checked against an integer Machin-formula computation in Python; these are also the
// well-known initial Blowfish P-array and S-box words. The 16 bytes of pi that follow them
// start the mixing area below.
const std::array<uint8_t, kKeyDigestAreaSize> kPiFraction = {
    0x24, 0x3F, 0x6A, 0x88, 0x85, 0xA3, 0x08, 0xD3, 0x13, 0x19, 0x8A, 0x2E, 0x03, 0x70, 0x73, 0x44,
    0xA4, 0x09, 0x38, 0x22, 0x29, 0x9F, 0x31, 0xD0, 0x08, 0x2E, 0xFA, 0x98, 0xEC, 0x4E, 0x6C, 0x89,
    0x45, 0x28, 0x21, 0xE6, 0x38, 0xD0, 0x13, 0x77, 0xBE, 0x54, 0x66, 0xCF, 0x34, 0xE9, 0x0C, 0x6C,
    0xC0, 0xAC, 0x29, 0xB7, 0xC9, 0x7C, 0x50, 0xDD, 0x3F, 0x84, 0xD5, 0xB5, 0xB5, 0x47, 0x09, 0x17,
    0x92, 0x16, 0xD5, 0xD9, 0x89, 0x79, 0xFB, 0x1B, 0xD1, 0x31, 0x0B, 0xA6, 0x98, 0xDF, 0xB5, 0xAC,
    0x2F, 0xFD, 0x72, 0xDB, 0xD0, 0x1A, 0xDF, 0xB7, 0xB8, 0xE1, 0xAF, 0xED, 0x6A, 0x26, 0x7E, 0x96,
    0xBA, 0x7C, 0x90, 0x45, 0xF1, 0x2C, 0x7F, 0x99, 0x24, 0xA1, 0x99, 0x47, 0xB3, 0x91, 0x6C, 0xF7,
    0x08, 0x01, 0xF2, 0xE2, 0x85, 0x8E, 0xFC, 0x16, 0x63, 0x69, 0x20, 0xD8, 0x71, 0x57, 0x4E, 0x69,
    0xA4, 0x58, 0xFE, 0xA3, 0xF4, 0x93, 0x3D, 0x7E, 0x0D, 0x95, 0x74, 0x8F, 0x72, 0x8E, 0xB6, 0x58,
    0x71, 0x8B, 0xCD, 0x58, 0x82, 0x15, 0x4A, 0xEE, 0x7B, 0x54, 0xA4, 0x1D, 0xC2, 0x5A, 0x59, 0xB5,
    0x9C, 0x30, 0xD5, 0x39, 0x2A, 0xF2, 0x60, 0x13, 0xC5, 0xD1, 0xB0, 0x23, 0x28, 0x60, 0x85, 0xF0,
    0xCA, 0x41, 0x79, 0x18, 0xB8, 0xDB, 0x38, 0xEF, 0x8E, 0x79, 0xDC, 0xB0, 0x60, 0x3A, 0x18, 0x0E,
    0x6C, 0x9E, 0x0E, 0x8B, 0xB0, 0x1E, 0x8A, 0x3E, 0xD7, 0x15, 0x77, 0xC1, 0xBD, 0x31, 0x4B, 0x27,
    0x78, 0xAF, 0x2F, 0xDA, 0x55, 0x60, 0x5C, 0x60, 0xE6, 0x55, 0x25, 0xF3, 0xAA, 0x55, 0xAB, 0x94,
    0x57, 0x48, 0x98, 0x62, 0x63, 0xE8, 0x14, 0x40, 0x55, 0xCA, 0x39, 0x6A, 0x2A, 0xAB, 0x10, 0xB6,
    0xB4, 0xCC, 0x5C, 0x34, 0x11, 0x41, 0xE8, 0xCE, 0xA1, 0x54, 0x86, 0xAF, 0x7C, 0x72, 0xE9, 0x93,
};

namespace {

constexpr std::string_view kShortProductName = "KORVANT";

// --- Key derivation -----------------------------------------------------------------------
//
// Any fixed choice serves for the mixing start value, the stirring and the final block
// cipher, because only this build reads what it wrote. Chosen here: the mixing area starts
// with the 16 hexadecimal bytes of pi that follow the digest area, stirring is four rounds of
// the add-rotate-xor quarter round known from ChaCha over the area's four little-endian
// words, and the final cipher is AES-128 in ECB mode keyed by the mixing area.

constexpr std::array<uint8_t, 16> kMixingStart = {
    0xB3, 0xEE, 0x14, 0x11, 0x63, 0x6F, 0xBC, 0x2A, 0x2B, 0xA9, 0xC5, 0x5D, 0x74, 0x18, 0x31, 0xF6,
};
constexpr size_t kMixingStride = 8;  // bytes absorbed into the mixing area between stirs
constexpr int kStirRounds = 4;

uint32_t LoadLittleEndian(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreLittleEndian(uint32_t word, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(word >> (8 * i));
}

void Stir(std::array<uint8_t, 16>& mixing) {
  uint32_t a = LoadLittleEndian(&mixing[0]), b = LoadLittleEndian(&mixing[4]);
  uint32_t c = LoadLittleEndian(&mixing[8]), d = LoadLittleEndian(&mixing[12]);
  for (int round = 0; round < kStirRounds; ++round) {
    a += b; d ^= a; d = std::rotl(d, 16);
    c += d; b ^= c; b = std::rotl(b, 12);
    a += b; d ^= a; d = std::rotl(d, 8);
    c += d; b ^= c; b = std::rotl(b, 7);
  }
  StoreLittleEndian(a, &mixing[0]);
  StoreLittleEndian(b, &mixing[4]);
  StoreLittleEndian(c, &mixing[8]);
  StoreLittleEndian(d, &mixing[12]);
}

class KeyDigestState {
 public:
  void Absorb(uint8_t byte) {
    digest_[digestPosition_] ^= byte;
    digestPosition_ = (digestPosition_ + 1) % digest_.size();
    mixing_[mixingPosition_] ^= byte;
    if (++mixingPosition_ == kMixingStride) {
      Stir(mixing_);
      mixingPosition_ = 0;
    }
  }

  // Pads with 1, 0, 0, ... up to the next stir (8 minus the position bytes, so a full eight
  // when the position is 0), then enciphers the digest area under the mixing area.
  const std::array<uint8_t, kKeyDigestAreaSize>& Finish() {
    Absorb(1);
    while (mixingPosition_ != 0) Absorb(0);
    aes128_ctx aes{};
    aes128_set_encrypt_key(&aes, mixing_.data());
    aes128_encrypt(&aes, digest_.size(), digest_.data(), digest_.data());
    return digest_;
  }

 private:
  std::array<uint8_t, kKeyDigestAreaSize> digest_ = kPiFraction;
  size_t digestPosition_ = 0;
  std::array<uint8_t, 16> mixing_ = kMixingStart;
  size_t mixingPosition_ = 0;
};

// --- Block ciphers ------------------------------------------------------------------------

constexpr size_t kKeySize = 16;  // the 16-byte key; the DES types use its first 8 bytes
using Key = std::array<uint8_t, kKeySize>;

union CipherContext {
  blowfish_ctx blowfish;
  des_ctx des;
  des3_ctx des3;
  aes128_ctx aes;
};

enum class Direction { Encipher, Decipher };

// Adapts a nettle routine to the untyped signature that nettle's CBC helpers take.
template <typename Ctx, void (*Routine)(const Ctx*, size_t, uint8_t*, const uint8_t*)>
void Untyped(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  Routine(static_cast<const Ctx*>(ctx), length, dst, src);
}

void KeyBlowfish(CipherContext& ctx, const Key& key, Direction) {
  blowfish128_set_key(&ctx.blowfish, key.data());
}

// des_set_key and des3_set_key report weak keys by returning 0 but set the context up all
// the same; a derived key may be weak and must still work, so the result is ignored.
void KeyDes(CipherContext& ctx, const Key& key, Direction) {
  static_cast<void>(des_set_key(&ctx.des, key.data()));
}

// Two-key EDE: K1 = key bytes 0-7, K2 = bytes 8-15, nettle wants K1 || K2 || K1.
void KeyTripleDes(CipherContext& ctx, const Key& key, Direction) {
  std::array<uint8_t, DES3_KEY_SIZE> k1k2k1{};
  std::copy(key.begin(), key.end(), k1k2k1.begin());
  std::copy(key.begin(), key.begin() + DES_KEY_SIZE, k1k2k1.begin() + kKeySize);
  static_cast<void>(des3_set_key(&ctx.des3, k1k2k1.data()));
}

void KeyAes(CipherContext& ctx, const Key& key, Direction direction) {
  if (direction == Direction::Encipher) {
    aes128_set_encrypt_key(&ctx.aes, key.data());
  } else {
    aes128_set_decrypt_key(&ctx.aes, key.data());
  }
}

struct Algorithm {
  size_t blockSize;
  void (*setKey)(CipherContext&, const Key&, Direction);
  nettle_cipher_func* encipher;
  nettle_cipher_func* decipher;
};

constexpr Algorithm kBlowfish{BLOWFISH_BLOCK_SIZE, KeyBlowfish,
                              Untyped<blowfish_ctx, blowfish_encrypt>,
                              Untyped<blowfish_ctx, blowfish_decrypt>};
constexpr Algorithm kDes{DES_BLOCK_SIZE, KeyDes, Untyped<des_ctx, des_encrypt>,
                         Untyped<des_ctx, des_decrypt>};
constexpr Algorithm kTripleDes{DES3_BLOCK_SIZE, KeyTripleDes, Untyped<des3_ctx, des3_encrypt>,
                               Untyped<des3_ctx, des3_decrypt>};
constexpr Algorithm kAes{AES_BLOCK_SIZE, KeyAes, Untyped<aes128_ctx, aes128_encrypt>,
                         Untyped<aes128_ctx, aes128_decrypt>};

struct CipherTypeRow {
  const Algorithm* algorithm;
  bool chained;  // CBC with a start block in front, else ECB
};

// Indexed by CipherType.
constexpr std::array<CipherTypeRow, 8> kCipherTypes = {{
    {&kBlowfish, false}, {&kBlowfish, true},
    {&kDes, false},      {&kDes, true},
    {&kTripleDes, false}, {&kTripleDes, true},
    {&kAes, false},      {&kAes, true},
}};

const CipherTypeRow* RowOf(CipherType type) {
  const auto index = static_cast<size_t>(type);
  return index < kCipherTypes.size() ? &kCipherTypes[index] : nullptr;
}

// One direction of one cipher type under the keys derived from the current passphrase.
class KeyedCipher {
 public:
  KeyedCipher(const CipherTypeRow& row, Direction direction)
      : algorithm_(*row.algorithm), chained_(row.chained) {
    const std::string digest = KeyDigest(KeyPassphrase(), kKeySize);
    Key key{};
    std::copy(digest.begin(), digest.end(), key.begin());
    algorithm_.setKey(context_, key, direction);
  }

  size_t BlockSize() const { return algorithm_.blockSize; }
  bool Chained() const { return chained_; }

  void Encipher(size_t length, uint8_t* dst, const uint8_t* src) const {
    algorithm_.encipher(&context_, length, dst, src);
  }
  void EncipherChained(uint8_t* chain, size_t length, uint8_t* dst, const uint8_t* src) const {
    cbc_encrypt(&context_, algorithm_.encipher, BlockSize(), chain, length, dst, src);
  }
  void Decipher(size_t length, uint8_t* dst, const uint8_t* src) const {
    algorithm_.decipher(&context_, length, dst, src);
  }
  void DecipherChained(uint8_t* chain, size_t length, uint8_t* dst, const uint8_t* src) const {
    cbc_decrypt(&context_, algorithm_.decipher, BlockSize(), chain, length, dst, src);
  }

 private:
  const Algorithm& algorithm_;
  bool chained_;
  CipherContext context_{};
};

using Bytes = std::vector<uint8_t>;

// --- Stream framing -----------------------------------------------------------------------

// The plain bytes, zeros up to the end of the final block, and in its last byte the number
// of plain bytes that the final block holds.
Bytes FramePlain(std::string_view text, size_t blockSize) {
  Bytes framed((text.size() / blockSize + 1) * blockSize, 0);
  std::memcpy(framed.data(), text.data(), text.size());
  framed.back() = static_cast<uint8_t>(text.size() % blockSize);
  return framed;
}

// The clock gives only four bytes; they are repeated to fill the block.
Bytes StartBlock(uint32_t tick, size_t blockSize) {
  Bytes block(blockSize);
  for (size_t i = 0; i < blockSize; ++i) block[i] = static_cast<uint8_t>(tick >> (8 * (i % 4)));
  return block;
}

Bytes EncipherStream(const KeyedCipher& cipher, std::string_view text, uint32_t startTick) {
  const size_t blockSize = cipher.BlockSize();
  const Bytes plain = FramePlain(text, blockSize);
  if (!cipher.Chained()) {
    Bytes out(plain.size());
    cipher.Encipher(plain.size(), out.data(), plain.data());
    return out;
  }
  Bytes out(blockSize + plain.size());
  const Bytes start = StartBlock(startTick, blockSize);
  cipher.Encipher(blockSize, out.data(), start.data());
  Bytes chain(out.begin(), out.begin() + blockSize);
  cipher.EncipherChained(chain.data(), plain.size(), out.data() + blockSize, plain.data());
  return out;
}

[[noreturn]] void ThrowInvalidFormat() { throw ECipherException("Invalid file format"); }

std::string DecipherStream(const KeyedCipher& cipher, std::string_view bytes) {
  const size_t blockSize = cipher.BlockSize();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t available = bytes.size();
  Bytes chain;
  if (cipher.Chained()) {
    if (available < blockSize) ThrowInvalidFormat();
    chain.assign(data, data + blockSize);
    data += blockSize;
    available -= blockSize;
  }
  const size_t wholeLength = available - available % blockSize;  // a torn tail is ignored
  if (wholeLength == 0) ThrowInvalidFormat();

  Bytes plain(wholeLength);
  if (cipher.Chained()) {
    cipher.DecipherChained(chain.data(), wholeLength, plain.data(), data);
  } else {
    cipher.Decipher(wholeLength, plain.data(), data);
  }
  // A count that points past its own block means a wrong key or damaged data.
  const size_t finalCount = plain.back();
  if (finalCount > blockSize - 1) ThrowInvalidFormat();
  const size_t plainLength = wholeLength - blockSize + finalCount;
  return std::string(reinterpret_cast<const char*>(plain.data()), plainLength);
}

std::string_view AsText(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string KeyPassphrase() {
  const char* configured = std::getenv("KORVANT_KEY");
  return configured != nullptr && *configured != '\0' ? std::string(configured)
                                                        : std::string(kShortProductName);
}

std::string KeyDigest(std::string_view passphrase, size_t length) {
  if (length > kKeyDigestAreaSize) throw std::out_of_range("KeyDigest length above 256");
  KeyDigestState state;
  for (const char c : passphrase) state.Absorb(static_cast<uint8_t>(c));
  const auto& digest = state.Finish();
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string Encode(std::string_view text, CipherType type) {
  return Encode(text, type, TickCount());
}

std::string Encode(std::string_view text, CipherType type, uint32_t startTick) {
  const CipherTypeRow* row = RowOf(type);
  if (row == nullptr) return {};
  const KeyedCipher cipher(*row, Direction::Encipher);
  return EncodeBase64(AsText(EncipherStream(cipher, text, startTick)));
}

std::string Decode(std::string_view text, CipherType type) {
  const CipherTypeRow* row = RowOf(type);
  if (row == nullptr) return {};
  const KeyedCipher cipher(*row, Direction::Decipher);
  return DecipherStream(cipher, DecodeBase64(text));
}

}  // namespace korvant
