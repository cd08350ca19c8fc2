// Collects a message's distinct tokens. A token is built in one buffer and copied only
// when it is new: most words of a message repeat. Tokens are told apart by their hash
// (which the store needs anyway) in an open table; when the texts are kept, by their text
// too when two hashes agree (the store itself knows hashes only).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "learn/token_hash.h"

namespace korvant {

class TokenSink {
 public:
  // The table starts small and doubles as tokens come: most messages have a few hundred
  // tokens, and clearing room for the cap's thousands cost more than reading them. A
  // caller that can tell a long message has many gives `expectedTokens`, and the table
  // starts with room for them (under the cap): placing every token again at each of five
  // doublings cost more than the room.
  explicit TokenSink(size_t maxTokens, bool keepText = true, size_t expectedTokens = 0)
      : maxTokens_(maxTokens), keepText_(keepText), slots_(FirstSlots(std::min(expectedTokens, maxTokens)), 0) {}

  bool Full() const { return hashes_.size() >= maxTokens_; }

  // False once full, so a caller walking a long text can stop.
  bool Add(std::string_view token) {
    if (Full()) return false;
    const uint64_t hash = TokenHash(token);
    size_t slot = FindSlot(hash, token);
    if (slots_[slot] != 0) return true;
    if (2 * (hashes_.size() + 1) > slots_.size()) {
      Grow();
      slot = FindSlot(hash, token);
    }
    slots_[slot] = static_cast<uint32_t>(hashes_.size() + 1);
    if (keepText_) tokens_.emplace_back(token);
    hashes_.push_back(hash);
    return !Full();
  }

  bool Add(std::string_view prefix, std::string_view token) {
    buffer_.assign(prefix).append(token);
    return Add(std::string_view(buffer_));
  }

  std::vector<std::string> TakeTokens() { return std::move(tokens_); }
  std::vector<uint64_t> TakeHashes() { return std::move(hashes_); }

 private:
  static constexpr size_t kFirstSlots = 256;

  // At most half full with that many tokens, as Add keeps it.
  static size_t FirstSlots(size_t tokens) { return std::max(kFirstSlots, std::bit_ceil(2 * tokens)); }

  // The slot holding the token, or the free slot where it belongs.
  size_t FindSlot(uint64_t hash, std::string_view token) const {
    const size_t mask = slots_.size() - 1;
    size_t slot = hash & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
      const size_t known = slots_[slot] - 1;
      if (hashes_[known] == hash && (!keepText_ || tokens_[known] == token)) break;
    }
    return slot;
  }

  // Twice the slots, the tokens placed again; a table at most half full stays fast.
  void Grow() {
    slots_.assign(2 * slots_.size(), 0);
    const size_t mask = slots_.size() - 1;
    for (size_t known = 0; known < hashes_.size(); ++known) {
      size_t slot = hashes_[known] & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = static_cast<uint32_t>(known + 1);
    }
  }

  size_t maxTokens_;
  bool keepText_;
  std::vector<uint32_t> slots_;  // index + 1 into tokens_ and hashes_; 0 is free
  std::vector<std::string> tokens_;
  std::vector<uint64_t> hashes_;
  std::string buffer_;
};

}  // namespace korvant
