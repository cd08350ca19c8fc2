#include "learn/token_table.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace korvant {

namespace {
// At most three quarters full: linear probing stays short, and the memory per token at most
// twice its slot.
constexpr size_t kMinSlots = 16;

size_t SlotsFor(size_t tokens) {
  return std::max(kMinSlots, std::bit_ceil(tokens + tokens / 3 + 1));
}
}  // namespace

void TokenTable::Reserve(size_t tokens) {
  const size_t wanted = SlotsFor(tokens);
  if (wanted > slots_.size()) Rehash(wanted);
}

void TokenTable::Rehash(size_t slotCount) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slotCount));
  shift_ = 64 - std::countr_zero(slotCount);
  for (const Slot& slot : old) {
    if (slot.hash == 0) continue;
    size_t i = Home(slot.hash);
    while (slots_[i].hash != 0) i = Next(i);
    slots_[i] = slot;
  }
}

TokenCounts TokenTable::Find(uint64_t hash) const {
  if (hash == 0) return hasZero_ ? zero_ : TokenCounts{};
  if (slots_.empty()) return {};
  for (size_t i = Home(hash);; i = Next(i)) {
    if (slots_[i].hash == hash) return slots_[i].counts;
    if (slots_[i].hash == 0) return {};
  }
}

// A message's look-ups land anywhere in a table of up to 8 MiB, nearly each a cache miss:
// the home slots of the next few hashes are fetched while one is looked up, so the misses
// overlap instead of following one another. Only a hint: the answers are Find's.
void TokenTable::FindAll(std::span<const uint64_t> hashes, std::vector<TokenCounts>& counts) const {
  constexpr size_t kAhead = 8;
  counts.reserve(counts.size() + hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (i + kAhead < hashes.size() && !slots_.empty()) __builtin_prefetch(&slots_[Home(hashes[i + kAhead])]);
    counts.push_back(Find(hashes[i]));
  }
}

TokenCounts& TokenTable::FindOrAdd(uint64_t hash) {
  if (hash == 0) {
    if (!hasZero_) {
      hasZero_ = true;
      zero_ = {};
      ++size_;
    }
    return zero_;
  }
  if (SlotsFor(size_ + 1) > slots_.size()) Rehash(SlotsFor(size_ + 1));
  size_t i = Home(hash);
  for (; slots_[i].hash != 0; i = Next(i))
    if (slots_[i].hash == hash) return slots_[i].counts;
  slots_[i] = {hash, {}};
  ++size_;
  return slots_[i].counts;
}

// Backward-shift deletion: the slots after the gap that could live in it move up, so no
// probe sequence is broken and no tombstones pile up as tokens come and go.
void TokenTable::Erase(uint64_t hash) {
  if (hash == 0) {
    if (hasZero_) --size_;
    hasZero_ = false;
    return;
  }
  if (slots_.empty()) return;
  size_t gap = Home(hash);
  while (slots_[gap].hash != hash) {
    if (slots_[gap].hash == 0) return;
    gap = Next(gap);
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = Next(gap); slots_[i].hash != 0; i = Next(i)) {
    // The distance from its home to i includes the gap: it may move there.
    if (((i - Home(slots_[i].hash)) & mask) >= ((i - gap) & mask)) {
      slots_[gap] = slots_[i];
      gap = i;
    }
  }
  slots_[gap] = {};
  --size_;
}

}  // namespace korvant
