// Expected<T, E>: a value or the reason there is none.
//
// A small stand-in for std::expected (C++23), with the same member names so that
// it can become an alias once every toolchain of the project has it. Failures in
// this project are values; nothing here throws.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace vek::base {

template <typename E>
class Unexpected {
 public:
  constexpr explicit Unexpected(E error) : error_(std::move(error)) {}
  constexpr const E& error() const& { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
Unexpected(E) -> Unexpected<E>;

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  constexpr Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <typename G>
  constexpr Expected(Unexpected<G> failure)  // NOLINT
      : state_(std::in_place_index<1>, E(std::move(failure).error())) {}

  constexpr bool has_value() const { return state_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }

  // Precondition for value() and the dereferences: has_value(); error(): !has_value().
  constexpr T& value() & { return std::get<0>(state_); }
  constexpr const T& value() const& { return std::get<0>(state_); }
  constexpr T&& value() && { return std::get<0>(std::move(state_)); }
  constexpr const E& error() const& { return std::get<1>(state_); }
  constexpr E&& error() && { return std::get<1>(std::move(state_)); }

  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return &value(); }
  constexpr const T* operator->() const { return &value(); }

  friend constexpr bool operator==(const Expected&, const Expected&) = default;

 private:
  std::variant<T, E> state_;
};

}  // namespace vek::base
