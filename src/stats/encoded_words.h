// RFC 2047 encoded words in header values, decoded byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace korvant {

// Decodes "=?charset?Q?...?=" and "=?charset?B?...?=" words whose character-set name begins
// with ISO or WINDOWS (any case); the bytes are kept as they are, with no character-set
// conversion, since every text here is a Windows-1252 byte string. Other or malformed words
// stay as written. Blanks between two decoded words are dropped, as RFC 2047 asks.
std::string DecodeEncodedWords(std::string_view value);

}  // namespace korvant
