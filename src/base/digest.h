#pragma once

#include <string>
#include <string_view>

namespace korvant {

// MD5 (RFC 1321) of the bytes as 32 hexadecimal digits.
std::string Md5Hex(std::string_view data, bool upperCase = false);

// The same over bytes that come in pieces.
class Md5Stream {
 public:
  Md5Stream();
  void Update(std::string_view data);
  std::string Hex(bool upperCase = false);

 private:
  alignas(8) unsigned char state_[128];  // nettle's md5_ctx
};

}  // namespace korvant
