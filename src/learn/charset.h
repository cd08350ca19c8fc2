// Text bytes in the character set a message declares, turned into UTF-8 for the learner.
// Labels lie: a missing or unknown label, and bytes the label cannot hold, fall back to
// UTF-8 and then to code page 1252, which takes any byte.
#pragma once

#include <string>
#include <string_view>

namespace korvant {

// Always succeeds; bytes no fallback can read become U+FFFD. Bytes that are UTF-8 already
// are given back without a copy.
std::string TextToUtf8(std::string bytes, std::string_view declaredCharset);

// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

}  // namespace korvant
