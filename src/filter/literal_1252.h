// Rule texts are written in the source exactly as they are printed, in UTF-8; the engine
// works on Windows-1252 bytes, so the few non-ASCII characters are converted once.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvant {

// Converts UTF-8 text whose characters all lie in U+0000..U+00FF to single bytes.
inline std::string Literal1252(std::string_view utf8) {
  std::string bytes;
  bytes.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[++i]);
      bytes += static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
    } else {
      throw std::logic_error("rule text outside Latin-1: " + std::string(utf8));
    }
  }
  return bytes;
}

}  // namespace korvant
