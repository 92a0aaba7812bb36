// InlineVector<T, N>: at most N values kept inside the object, never on the heap.
//
// For short lists inside value types on hot paths (a frame's VLAN tags), where a
// std::vector would cost an allocation per value.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <initializer_list>

namespace vek::base {

template <typename T, std::size_t N>
class InlineVector {
 public:
  constexpr InlineVector() = default;
  constexpr InlineVector(std::initializer_list<T> values) {
    for (const T& v : values) push_back(v);
  }

  static constexpr std::size_t capacity() { return N; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr bool full() const { return size_ == N; }

  // Precondition: !full(). A push onto a full vector is dropped.
  constexpr void push_back(const T& value) {
    assert(!full());
    if (!full()) items_[size_++] = value;
  }

  constexpr void clear() { size_ = 0; }

  constexpr const T& operator[](std::size_t i) const { return items_[i]; }
  constexpr const T* begin() const { return items_.data(); }
  constexpr const T* end() const { return items_.data() + size_; }

  friend constexpr bool operator==(const InlineVector& a, const InlineVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<T, N> items_{};
  // The smallest count type that holds N keeps the whole list small.
  std::conditional_t<(N < 256), std::uint8_t, std::size_t> size_ = 0;
};

}  // namespace vek::base
