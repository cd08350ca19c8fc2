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

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// A settings-like file carries its own digest as one last comment line, so damage that
// still reads as a document is noticed: "<!--KORVANT-DIGEST sha256:HEX-->" CR LF after the
// content, HEX the digest of the content before it. A comment adds no element, so readers
// that do not know the line pass over it.
std::string SealText(std::string_view content);

enum class SealCheck {
  Sealed,    // the last line is a digest line that matches the content before it
  Unsealed,  // no digest line: a file written before digests were kept
  Broken,    // a digest line that is malformed or does not match
};

struct Unsealed {
  SealCheck check;
  std::string_view content;  // the text without its digest line (all of it when Unsealed)
};

// The view points into `text`.
Unsealed CheckSeal(std::string_view text);

}  // namespace korvant
