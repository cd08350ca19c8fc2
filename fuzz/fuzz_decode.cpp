// Decode on arbitrary text with every cipher type, and Encode/Decode round trips.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "store/cipher.h"

using namespace korvant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto type = static_cast<CipherType>(data[0] % 9);  // 8 is no type at all
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    (void)Decode(text, type);
  } catch (const ECipherException&) {
    // Text that is not Base64 or not a whole cipher stream is refused, not a fault.
  }
  const std::string encoded = Encode(text, type, size > 1 ? data[1] * 0x01010101u : 0);
  if (static_cast<uint8_t>(type) < 8) KORVANT_FUZZ_CHECK(Decode(encoded, type) == text);
  return 0;
}
