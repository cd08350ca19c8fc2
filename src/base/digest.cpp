#include "base/digest.h"

#include <nettle/md5.h>

namespace korvant {

static_assert(sizeof(md5_ctx) <= 128, "Md5Stream holds nettle's context in place");

Md5Stream::Md5Stream() { md5_init(reinterpret_cast<md5_ctx*>(state_)); }

void Md5Stream::Update(std::string_view data) {
  md5_update(reinterpret_cast<md5_ctx*>(state_), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
}

std::string Md5Stream::Hex(bool upperCase) {
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(reinterpret_cast<md5_ctx*>(state_), MD5_DIGEST_SIZE, digest);
  const char* hex = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(2 * MD5_DIGEST_SIZE);
  for (uint8_t b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string Md5Hex(std::string_view data, bool upperCase) {
  Md5Stream md5;
  md5.Update(data);
  return md5.Hex(upperCase);
}

}  // namespace korvant
