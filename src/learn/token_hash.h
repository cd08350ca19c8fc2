// The hash a token is counted by. Stable across runs, builds and machines: the learning
// database stores only these, so another hash would make every learned count a stranger.
// Inline, as it runs for every word of every message.
#pragma once

#include <cstdint>
#include <string_view>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace korvant {

inline uint64_t TokenHash(std::string_view token) { return XXH3_64bits(token.data(), token.size()); }

}  // namespace korvant
