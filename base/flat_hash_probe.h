// The open-addressing rules FlatHashMap and FlatHashIndex share: how full a table
// may be, where a hash's run starts and what its control byte holds, and which
// entries stay put when a slot before them empties.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace vek::base::flat_hash {

// The slots for `count` entries: at most three quarters full, so that probe runs
// stay short; a power of two (none for no entries).
[[nodiscard]] inline std::size_t capacityFor(std::size_t count) {
  if (count == 0) return 0;
  return std::bit_ceil(std::max<std::size_t>(8, count + count / 3 + 1));
}

// The number of low bits a table of `capacity` slots drops from a run's start.
[[nodiscard]] inline int shiftFor(std::size_t capacity) { return 64 - std::countr_zero(capacity); }

// Where a hash's run starts and the control byte of its slot: the high bit set,
// seven bits of the hash below it. The start multiplies by 2^64 / golden ratio and
// keeps the high bits, which spreads hashes whose low bits alone would cluster
// (sequential addresses); the tag takes low bits of the hash itself, so that it
// does not repeat what the start already tells apart.
struct Probe {
  std::size_t home;
  std::uint8_t tag;
};
[[nodiscard]] inline Probe probe(std::uint64_t hash, int shift) {
  return {static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ULL) >> shift),
          static_cast<std::uint8_t>(0x80 | ((hash ^ (hash >> 29)) & 0x7F))};
}

// Whether the entry in slot `next`, whose run starts at `home`, is still reached
// once slot `hole` before it is empty: `home` lies cyclically in (hole, next].
// Else it moves back into the hole, so that every lookup meets its slot before an
// empty one.
[[nodiscard]] inline bool staysPut(std::size_t hole, std::size_t next, std::size_t home) {
  return hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
}

}  // namespace vek::base::flat_hash
