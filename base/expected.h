// Expected<T, E>: a value or the reason there is none; Expected<void, E>: success
// or the reason it failed.
//
// A small stand-in for std::expected (C++23), with the same member names so that
// it can become an alias once every toolchain of the project has it. Failures in
// this project are values; nothing here throws. Asking a failure for its value,
// or a success for its error, is a bug in the caller: it traps in every build
// rather than read the wrong member.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vek::base {

namespace expected_detail {

// Stops the program at a broken precondition, in release builds too: carrying on
// would read memory that holds something else.
inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace expected_detail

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
  constexpr T& value() & { return *valuePointer(); }
  constexpr const T& value() const& { return *valuePointer(); }
  constexpr T&& value() && { return std::move(*valuePointer()); }
  constexpr const E& error() const& { return *errorPointer(); }
  constexpr E&& error() && { return std::move(*errorPointer()); }

  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return valuePointer(); }
  constexpr const T* operator->() const { return valuePointer(); }

  // The value, or `fallback` when there is none.
  template <typename U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(std::get<0>(state_)) : static_cast<T>(std::forward<U>(fallback));
  }

  friend constexpr bool operator==(const Expected&, const Expected&) = default;
  // Equal to a value only when holding one that compares equal, as std::expected.
  template <typename U>
    requires(!std::is_same_v<U, Expected> && requires(const T& held, const U& other) { held == other; })
  friend constexpr bool operator==(const Expected& expected, const U& value) {
    return expected.has_value() && std::get<0>(expected.state_) == value;
  }

 private:
  // std::get checks the index again and would throw, which the trap before it
  // makes unreachable.
  constexpr T* valuePointer() {
    expected_detail::require(has_value());
    return &std::get<0>(state_);
  }
  constexpr const T* valuePointer() const {
    expected_detail::require(has_value());
    return &std::get<0>(state_);
  }
  constexpr E* errorPointer() {
    expected_detail::require(!has_value());
    return &std::get<1>(state_);
  }
  constexpr const E* errorPointer() const {
    expected_detail::require(!has_value());
    return &std::get<1>(state_);
  }

  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  // Success.
  constexpr Expected() = default;
  template <typename G>
  constexpr Expected(Unexpected<G> failure)  // NOLINT
      : error_(E(std::move(failure).error())) {}

  constexpr bool has_value() const { return !error_.has_value(); }
  constexpr explicit operator bool() const { return has_value(); }

  // Precondition for value(): has_value(); error(): !has_value().
  constexpr void value() const { expected_detail::require(has_value()); }
  constexpr const E& error() const& {
    expected_detail::require(!has_value());
    return *error_;
  }
  constexpr E&& error() && {
    expected_detail::require(!has_value());
    return std::move(*error_);
  }

  friend constexpr bool operator==(const Expected&, const Expected&) = default;

 private:
  std::optional<E> error_;
};

}  // namespace vek::base
