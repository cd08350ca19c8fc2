// Base64 (RFC 2045 alphabet, "=" padding, never a line break) as the stored files use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/cipher.h"

namespace korvant {

std::string EncodeBase64(std::string_view bytes);

// Reads only the largest multiple of 4 characters, so a trailing CR LF after a stored line
// is dropped. A character with a code outside 43..122 throws
// ECipherException("Invalid Base64 Character"); other characters inside that range that are
// not in the alphabet decode to meaningless bits without an error, as the stored files expect.
std::string DecodeBase64(std::string_view text);

// Base64 as mail carries it: only the alphabet, whole groups of four, "=" only as the
// padding of the last group. Nothing at all for text that breaks any of these.
std::optional<std::string> DecodeBase64Strict(std::string_view text);

}  // namespace korvant
