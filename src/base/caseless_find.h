// Where an ASCII text stands in a code page 1252 text, upper and lower case alike.
//
// The texts a pattern requires are sought in every body the pattern is searched in; in
// English mail even a text's rarest letter turns up every few dozen bytes, and a memchr call
// per turn-up cost more than the search it spares. Where the processor has AVX2, 32 places
// are tested at once for the text's rarest byte and its farther end, and only those holding
// both are compared in full; elsewhere the memchr walk serves.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvant {

// The first place from `from` on where `wanted` (ASCII, lower-case) stands in `text`, letters
// in either case; npos when it does not. `anchor` is the index of the byte of `wanted` the
// memchr walk seeks (the one least likely to occur).
size_t FindCaselessText(std::string_view text, size_t from, std::string_view wanted, size_t anchor);

// The two ways to the same answer; exposed so tests can hold them to each other.
size_t FindCaselessTextByAnchor(std::string_view text, size_t from, std::string_view wanted, size_t anchor);
size_t FindCaselessTextByEnds(std::string_view text, size_t from, std::string_view wanted, size_t anchor);
bool CaselessTextByEndsAvailable();

}  // namespace korvant
