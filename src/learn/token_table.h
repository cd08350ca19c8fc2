// The learned counts as the filter threads read them: one flat open-addressing table of
// 16-byte slots (hash, spam, ham). A look-up touches one or two neighbouring slots instead
// of a bucket and a node of its own, and the table takes 16 to 32 bytes a token with no
// allocation per token, so the 300,000 tokens expiry allows fit in 8 MiB and load quickly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "learn/classifier.h"

namespace korvant {

class TokenTable {
 public:
  TokenTable() = default;

  // Room for this many tokens without growing.
  void Reserve(size_t tokens);
  // Unseen tokens count zero.
  TokenCounts Find(uint64_t hash) const;
  // Find of each hash in turn, appended to `counts`.
  void FindAll(std::span<const uint64_t> hashes, std::vector<TokenCounts>& counts) const;
  // The counts of `hash`, made zero first when it is new.
  TokenCounts& FindOrAdd(uint64_t hash);
  void Erase(uint64_t hash);

  size_t Size() const { return size_; }
  size_t MemoryBytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  // A zero hash marks a free slot; the one token whose hash is zero lives beside the slots.
  struct Slot {
    uint64_t hash = 0;
    TokenCounts counts;
  };

  size_t Home(uint64_t hash) const { return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_); }
  size_t Next(size_t slot) const { return (slot + 1) & (slots_.size() - 1); }
  void Rehash(size_t slotCount);

  std::vector<Slot> slots_;
  int shift_ = 64;
  size_t size_ = 0;       // tokens held, the zero hash included
  bool hasZero_ = false;
  TokenCounts zero_;
};

}  // namespace korvant
