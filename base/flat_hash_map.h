// FlatHashMap: a hash map whose entries lie in one array (open addressing with
// linear probing), for large indexes on a hot path. A lookup in a node-based map
// (std::unordered_map) touches its bucket, the node before and the node itself,
// each a cache miss once the map outgrows the caches; here it is mostly one. A
// byte per slot, kept apart and small enough to stay cached, says whether the
// slot is taken and holds seven bits of its key's hash, so that probing passes
// over other keys' entries without reading them.
//
// The price: inserting or erasing may move entries, so references, pointers and
// iterators into the map last only until its next change. Keys are never
// changed in place; equality of two maps is equality of their contents.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/flat_hash_probe.h"

namespace vek::base {

template <typename Key, typename Value, typename Hash>
class FlatHashMap {
 public:
  using value_type = std::pair<Key, Value>;

 private:
  using Slot = std::optional<value_type>;

  template <bool isConst>
  class Cursor {
    using SlotRef = std::conditional_t<isConst, const Slot, Slot>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FlatHashMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<isConst, const value_type&, value_type&>;
    using pointer = std::conditional_t<isConst, const value_type*, value_type*>;

    Cursor() = default;
    // An iterator converts to a const_iterator.
    template <bool otherConst>
      requires(isConst && !otherConst)
    Cursor(const Cursor<otherConst>& other) : at_(other.at_), end_(other.end_) {}

    reference operator*() const { return **at_; }
    pointer operator->() const { return &**at_; }
    Cursor& operator++() {
      ++at_;
      skipEmpty();
      return *this;
    }
    Cursor operator++(int) {
      Cursor before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Cursor& a, const Cursor& b) { return a.at_ == b.at_; }

   private:
    friend class FlatHashMap;
    template <bool>
    friend class Cursor;
    Cursor(SlotRef* at, SlotRef* end) : at_(at), end_(end) { skipEmpty(); }
    void skipEmpty() {
      while (at_ != end_ && !at_->has_value()) ++at_;
    }

    SlotRef* at_ = nullptr;
    SlotRef* end_ = nullptr;
  };

 public:
  using iterator = Cursor<false>;
  using const_iterator = Cursor<true>;

  FlatHashMap() = default;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  // Room for `count` entries without growing.
  void reserve(std::size_t count) {
    if (capacityFor(count) > slots_.size()) rehash(capacityFor(count));
  }

  iterator begin() { return iterator(slots_.data(), slots_.data() + slots_.size()); }
  iterator end() { return iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size()); }
  const_iterator begin() const { return const_iterator(slots_.data(), slots_.data() + slots_.size()); }
  const_iterator end() const {
    return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
  }

  iterator find(const Key& key) {
    const std::size_t at = locate(key);
    return at == notFound ? end() : iterator(slots_.data() + at, slots_.data() + slots_.size());
  }
  const_iterator find(const Key& key) const {
    const std::size_t at = locate(key);
    return at == notFound ? end() : const_iterator(slots_.data() + at, slots_.data() + slots_.size());
  }
  [[nodiscard]] bool contains(const Key& key) const { return locate(key) != notFound; }
  Value& at(const Key& key) {
    const std::size_t found = locate(key);
    if (found == notFound) throw std::out_of_range("FlatHashMap::at: no such key");
    return slots_[found]->second;
  }
  const Value& at(const Key& key) const {
    const std::size_t found = locate(key);
    if (found == notFound) throw std::out_of_range("FlatHashMap::at: no such key");
    return slots_[found]->second;
  }

  // Adds `key` with a value made from `args` unless the key is present, in which
  // case `args` are left untouched (not moved from). True when added.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
    if (const std::size_t found = locate(key); found != notFound) return {cursorAt(found), false};
    if (capacityFor(size_ + 1) > slots_.size()) rehash(capacityFor(size_ + 1));
    const std::size_t at = place(key, std::piecewise_construct, std::forward_as_tuple(key),
                                 std::forward_as_tuple(std::forward<Args>(args)...));
    ++size_;
    return {cursorAt(at), true};
  }
  template <typename V>
  std::pair<iterator, bool> emplace(const Key& key, V&& value) {
    return try_emplace(key, std::forward<V>(value));
  }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(const Key& key, V&& value) {
    if (const std::size_t found = locate(key); found != notFound) {
      slots_[found]->second = std::forward<V>(value);
      return {cursorAt(found), false};
    }
    return try_emplace(key, std::forward<V>(value));
  }

  void erase(const_iterator position) { eraseSlot(static_cast<std::size_t>(position.at_ - slots_.data())); }
  void erase(iterator position) { eraseSlot(static_cast<std::size_t>(position.at_ - slots_.data())); }
  std::size_t erase(const Key& key) {
    const std::size_t found = locate(key);
    if (found == notFound) return 0;
    eraseSlot(found);
    return 1;
  }

  friend bool operator==(const FlatHashMap& a, const FlatHashMap& b) {
    if (a.size_ != b.size_) return false;
    for (const auto& [key, value] : a) {
      const std::size_t found = b.locate(key);
      if (found == notFound || !(b.slots_[found]->second == value)) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t notFound = static_cast<std::size_t>(-1);

  using Probe = flat_hash::Probe;
  static std::size_t capacityFor(std::size_t count) { return flat_hash::capacityFor(count); }
  std::size_t mask() const { return slots_.size() - 1; }
  Probe probe(const Key& key) const { return flat_hash::probe(static_cast<std::uint64_t>(Hash{}(key)), shift_); }
  std::size_t home(const Key& key) const { return probe(key).home; }
  std::size_t locate(const Key& key) const {
    if (size_ == 0) return notFound;
    const Probe wanted = probe(key);
    for (std::size_t at = wanted.home;; at = (at + 1) & mask()) {
      if (control_[at] == 0) return notFound;
      if (control_[at] == wanted.tag && slots_[at]->first == key) return at;
    }
  }
  // Fills the first free slot of `key`'s run; the caller has made room.
  template <typename... Args>
  std::size_t place(const Key& key, Args&&... args) {
    const Probe wanted = probe(key);
    std::size_t at = wanted.home;
    while (control_[at] != 0) at = (at + 1) & mask();
    slots_[at].emplace(std::forward<Args>(args)...);
    control_[at] = wanted.tag;
    return at;
  }
  iterator cursorAt(std::size_t at) { return iterator(slots_.data() + at, slots_.data() + slots_.size()); }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    control_.assign(capacity, 0);
    shift_ = flat_hash::shiftFor(capacity);
    for (Slot& slot : old) {
      if (slot.has_value()) (void)place(slot->first, std::move(*slot));
    }
  }

  // Removes the entry at `hole` and closes the gap: each later entry of the run
  // whose first slot lies at or before the hole moves back into it, so that every
  // lookup still finds its key before the first empty slot.
  void eraseSlot(std::size_t hole) {
    for (std::size_t next = (hole + 1) & mask(); control_[next] != 0; next = (next + 1) & mask()) {
      if (flat_hash::staysPut(hole, next, home(slots_[next]->first))) continue;
      slots_[hole].reset();
      slots_[hole].emplace(std::move(*slots_[next]));
      control_[hole] = control_[next];
      hole = next;
    }
    slots_[hole].reset();
    control_[hole] = 0;
    --size_;
  }

  std::vector<Slot> slots_;
  std::vector<std::uint8_t> control_;  // per slot: 0 empty, else its Probe::tag
  std::size_t size_ = 0;
  int shift_ = 64;
};

}  // namespace vek::base
