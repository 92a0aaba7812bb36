// number: the whole of a text as a number, the one reading of the numbers that
// people type and the kernel prints.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace vek::base {

// The whole of `text` as a T: an integer in `base`, or a decimal for a floating
// type. Nothing may come before or after it (no space, no '+'), and it must fit
// T; none otherwise, an empty text included.
template <typename T>
[[nodiscard]] std::optional<T> number(std::string_view text, int base = 10) {
  T value{};
  const char* const end = text.data() + text.size();
  std::from_chars_result result{};
  if constexpr (std::floating_point<T>) {
    result = std::from_chars(text.data(), end, value);
  } else {
    result = std::from_chars(text.data(), end, value, base);
  }
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

}  // namespace vek::base
