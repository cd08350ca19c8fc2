/*
 * Replaces C0 controls, DEL and the UTF-8 encoded C1 controls (C2 80 to C2 9F) with spaces; other
 * bytes pass unchanged.
 */
#include "base/printable.h"

namespace korvant {

std::string WithoutControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80;
    // For example, C2 85 becomes one space, so the output can be shorter than the input.
    if (c1) ++i;  // both bytes of the one character
    out += (c < 0x20 || c == 0x7F || c1) ? ' ' : text[i];
  }
  return out;
}

}  // namespace korvant
