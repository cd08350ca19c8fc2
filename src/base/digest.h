#pragma once

#include <string>
#include <string_view>

namespace korvant {

// MD5 (RFC 1321) of the bytes as 32 hexadecimal digits.
std::string Md5Hex(std::string_view data, bool upperCase = false);

}  // namespace korvant
