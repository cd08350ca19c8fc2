/*
 * Computes MD5 and SHA-256 digests with nettle as hexadecimal text, and uses the SHA-256 one to
 * seal a text. SealText appends a comment line carrying the digest of the content; CheckSeal
 * splits the last line off again, checks its exact form and recomputes the digest of what precedes
 * it. Md5Stream keeps nettle's context in its own aligned byte buffer: the constructor initialises
 * it, Update feeds pieces, and Hex produces the digest.
 */
#include "base/digest.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>

namespace korvant {

namespace {
std::string HexOf(const uint8_t* bytes, size_t size, bool upperCase) {
  const char* hex = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, so byte 0xA7 becomes "a7", or "A7" in upper case.
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

constexpr std::string_view kSealOpen = "<!--KORVANT-DIGEST sha256:";
constexpr std::string_view kSealClose = "-->\r\n";
constexpr size_t kSha256HexSize = 2 * SHA256_DIGEST_SIZE;
}  // namespace

// Fails the build, rather than overrunning the buffer, if nettle's md5_ctx ever needs more than
// the 128 bytes Md5Stream reserves.
static_assert(sizeof(md5_ctx) <= 128, "Md5Stream holds nettle's context in place");

Md5Stream::Md5Stream() { md5_init(reinterpret_cast<md5_ctx*>(state_)); }

void Md5Stream::Update(std::string_view data) {
  md5_update(reinterpret_cast<md5_ctx*>(state_), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
}

std::string Md5Stream::Hex(bool upperCase) {
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(reinterpret_cast<md5_ctx*>(state_), MD5_DIGEST_SIZE, digest);
  return HexOf(digest, MD5_DIGEST_SIZE, upperCase);
}

std::string Md5Hex(std::string_view data, bool upperCase) {
  Md5Stream md5;
  md5.Update(data);
  return md5.Hex(upperCase);
}

std::string Sha256Hex(std::string_view data) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  return HexOf(digest, SHA256_DIGEST_SIZE, false);
}

std::string SealText(std::string_view content) {
  std::string sealed(content);
  sealed.append(kSealOpen).append(Sha256Hex(content)).append(kSealClose);
  return sealed;
}

// Any last line that opens a comment is taken for a digest line, and a digest marker
// anywhere else is out of place: damage to the line must not turn a sealed file into one
// read as unsealed.
Unsealed CheckSeal(std::string_view text) {
  const size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();  // without the last line's break
  // The end == 0 test keeps end - 1 from wrapping when the text is empty or only "\n"; no break at
  // all makes the whole text the last line.
  const size_t lastBreak = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
  const size_t lastLine = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
  const std::string_view line = text.substr(lastLine);
  if (!line.starts_with("<!--")) {
    // Without its "<!--", the marker is still found where the opener was damaged, so such a file
    // counts as Broken rather than Unsealed.
    const bool stray = text.find(kSealOpen.substr(4)) != std::string_view::npos;
    return {stray ? SealCheck::Broken : SealCheck::Unsealed, text};
  }
  const std::string_view content = text.substr(0, lastLine);
  // A digest line is exactly 26 + 64 + 5 = 95 bytes, its closing CR LF included.
  const bool wellFormed = line.size() == kSealOpen.size() + kSha256HexSize + kSealClose.size() &&
                          line.starts_with(kSealOpen) && line.ends_with(kSealClose);
  if (!wellFormed) return {SealCheck::Broken, content};
  // Compared against lower-case digits, so a digest written in upper case counts as Broken.
  const bool matches = line.substr(kSealOpen.size(), kSha256HexSize) == Sha256Hex(content);
  return {matches ? SealCheck::Sealed : SealCheck::Broken, content};
}

}  // namespace korvant
