// FlatHashIndex: finds entries that lie in an array of the caller's by their hash,
// keeping only each entry's position and seven bits of its hash, not its key.
//
// For a table that already keeps its entries densely (to scan or sort them) and
// needs a lookup beside: a map from key to position would hold a second copy of
// every key, several times the size of the position, and a lookup would touch that
// copy's cache line as well as the entry's. Here a slot is five bytes, and the
// entry itself is the only key compared. The caller says how to hash the entry at
// a position (to grow and to close gaps) and whether the entry at a position is the
// one sought; it keeps each entry's recorded position right when it moves one.
// Linear probing, at most three quarters full, as FlatHashMap.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/flat_hash_probe.h"

namespace vek::base {

class FlatHashIndex {
 public:
  using Position = std::uint32_t;

  [[nodiscard]] std::size_t size() const { return size_; }

  // The position whose entry `isSought(position)` accepts among those recorded
  // under `hash`, or none.
  template <typename IsSought>
  [[nodiscard]] std::optional<Position> find(std::uint64_t hash, IsSought&& isSought) const {
    if (size_ == 0) return std::nullopt;
    const Probe wanted = probe(hash);
    for (std::size_t at = wanted.home;; at = (at + 1) & mask()) {
      if (control_[at] == 0) return std::nullopt;
      if (control_[at] == wanted.tag && isSought(positions_[at])) return positions_[at];
    }
  }

  // Records `position` under `hash`; the caller has found no equal entry recorded.
  // `hashOf(position)` gives the hash of the entry at a recorded position.
  template <typename HashOf>
  void insert(std::uint64_t hash, Position position, HashOf&& hashOf) {
    if (capacityFor(size_ + 1) > control_.size()) rehash(capacityFor(size_ + 1), hashOf);
    place(hash, position);
    ++size_;
  }

  // Forgets `position`, recorded under `hash`.
  template <typename HashOf>
  void erase(std::uint64_t hash, Position position, HashOf&& hashOf) {
    std::size_t hole = slotOf(hash, position);
    // Each later slot of the run whose home lies at or before the hole moves back
    // into it, so that every lookup still meets its slot before an empty one.
    for (std::size_t next = (hole + 1) & mask(); control_[next] != 0; next = (next + 1) & mask()) {
      if (flat_hash::staysPut(hole, next, probe(hashOf(positions_[next])).home)) continue;
      control_[hole] = control_[next];
      positions_[hole] = positions_[next];
      hole = next;
    }
    control_[hole] = 0;
    --size_;
  }

  // The entry recorded under `hash` at `from` now lies at `to`.
  void move(std::uint64_t hash, Position from, Position to) { positions_[slotOf(hash, from)] = to; }

 private:
  using Probe = flat_hash::Probe;
  static std::size_t capacityFor(std::size_t count) { return flat_hash::capacityFor(count); }
  std::size_t mask() const { return control_.size() - 1; }
  Probe probe(std::uint64_t hash) const { return flat_hash::probe(hash, shift_); }

  // The slot of a recorded position: it lies in the run from its home, before any
  // empty slot.
  std::size_t slotOf(std::uint64_t hash, Position position) const {
    std::size_t at = probe(hash).home;
    while (control_[at] == 0 || positions_[at] != position) at = (at + 1) & mask();
    return at;
  }

  void place(std::uint64_t hash, Position position) {
    const Probe wanted = probe(hash);
    std::size_t at = wanted.home;
    while (control_[at] != 0) at = (at + 1) & mask();
    control_[at] = wanted.tag;
    positions_[at] = position;
  }

  template <typename HashOf>
  void rehash(std::size_t capacity, HashOf&& hashOf) {
    const std::vector<std::uint8_t> oldControl = std::exchange(control_, std::vector<std::uint8_t>(capacity, 0));
    const std::vector<Position> oldPositions = std::exchange(positions_, std::vector<Position>(capacity));
    shift_ = flat_hash::shiftFor(capacity);
    for (std::size_t at = 0; at < oldControl.size(); ++at) {
      if (oldControl[at] != 0) place(hashOf(oldPositions[at]), oldPositions[at]);
    }
  }

  std::vector<std::uint8_t> control_;  // per slot: 0 empty, else its Probe::tag
  std::vector<Position> positions_;
  std::size_t size_ = 0;
  int shift_ = 64;
};

}  // namespace vek::base
