// ByteCursor: the one way this project reads bytes that came from outside.
//
// A read-only view over a byte span with fixed-width reads at absolute offsets.
// Callers check `fits` first and turn a miss into their own error value; a read
// that would still leave the span is a caller bug: it traps in checked builds
// (assertions on) and yields 0 otherwise, and it never touches memory outside
// the span either way. A header of fixed size is read through a window: one check
// that all its bytes lie inside, then reads whose offsets the compiler checks.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace vek::base {

namespace byte_order {

// One load of the field's exact width, which lets the processor forward it.
template <typename U>
U load(const std::uint8_t* at, std::endian order) {
  U value;
  std::memcpy(&value, at, sizeof(U));
  if (order != std::endian::native) {
    if constexpr (sizeof(U) == 2) value = __builtin_bswap16(value);
    if constexpr (sizeof(U) == 4) value = __builtin_bswap32(value);
    if constexpr (sizeof(U) == 8) value = __builtin_bswap64(value);
  }
  return value;
}

}  // namespace byte_order

// N bytes that ByteCursor::window found inside its span. Reads take their offsets
// as template arguments, so a read past the N bytes does not compile: the one
// run-time check was made when the window was made, not once per field.
template <std::size_t N>
class ByteWindow {
 public:
  template <std::size_t at>
  constexpr std::uint8_t u8() const {
    static_assert(at < N, "ByteWindow read outside its bytes");
    return bytes_[at];
  }
  template <std::size_t at>
  std::uint16_t be16() const { return read<std::uint16_t, at>(std::endian::big); }
  template <std::size_t at>
  std::uint32_t be32() const { return read<std::uint32_t, at>(std::endian::big); }
  // One wide load when two bytes after the field still lie in the window.
  template <std::size_t at>
  std::uint64_t be48() const {
    if constexpr (at + 8 <= N) {
      return read<std::uint64_t, at>(std::endian::big) >> 16;
    } else {
      const std::uint64_t high = read<std::uint32_t, at>(std::endian::big);
      return high << 16 | read<std::uint16_t, at + 4>(std::endian::big);
    }
  }
  template <std::size_t at>
  std::uint64_t be64() const { return read<std::uint64_t, at>(std::endian::big); }
  template <std::size_t at>
  std::uint16_t le16() const { return read<std::uint16_t, at>(std::endian::little); }
  template <std::size_t at>
  std::uint32_t le32() const { return read<std::uint32_t, at>(std::endian::little); }
  template <std::size_t at>
  std::int32_t le32Signed() const { return static_cast<std::int32_t>(le32<at>()); }

 private:
  friend class ByteCursor;
  constexpr explicit ByteWindow(std::span<const std::uint8_t, N> bytes) : bytes_(bytes) {}

  template <typename U, std::size_t at>
  U read(std::endian order) const {
    static_assert(at + sizeof(U) <= N, "ByteWindow read outside its bytes");
    return byte_order::load<U>(bytes_.data() + at, order);
  }

  std::span<const std::uint8_t, N> bytes_;
};

class ByteCursor {
 public:
  constexpr explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  constexpr std::size_t size() const { return bytes_.size(); }

  // True when [offset, offset + count) lies inside the span; never overflows.
  constexpr bool fits(std::size_t offset, std::size_t count) const {
    return offset <= bytes_.size() && count <= bytes_.size() - offset;
  }

  // The bytes [offset, offset + count), or an empty span when they do not fit.
  constexpr std::span<const std::uint8_t> bytes(std::size_t offset, std::size_t count) const {
    return fits(offset, count) ? bytes_.subspan(offset, count) : std::span<const std::uint8_t>{};
  }

  // The N bytes at `offset` as a window, or none when they do not fit.
  template <std::size_t N>
  constexpr std::optional<ByteWindow<N>> window(std::size_t offset) const {
    if (!fits(offset, N)) return std::nullopt;
    return ByteWindow<N>(bytes_.subspan(offset).template first<N>());
  }

  // The first `count` bytes as a cursor of their own (all of them when there are
  // fewer): windows of the result end where a layer's data ends.
  constexpr ByteCursor first(std::size_t count) const {
    return ByteCursor(bytes_.first(std::min(count, bytes_.size())));
  }

  constexpr std::uint8_t u8(std::size_t at) const { return inside(at, 1) ? bytes_[at] : 0; }
  std::uint16_t be16(std::size_t at) const { return read<std::uint16_t>(at, std::endian::big); }
  std::uint32_t be32(std::size_t at) const { return read<std::uint32_t>(at, std::endian::big); }
  std::uint64_t be48(std::size_t at) const {
    if (!inside(at, 6)) return 0;
    return std::uint64_t{load<std::uint32_t>(at, std::endian::big)} << 16 | load<std::uint16_t>(at + 4, std::endian::big);
  }
  std::uint64_t be64(std::size_t at) const { return read<std::uint64_t>(at, std::endian::big); }
  std::uint64_t le64(std::size_t at) const { return read<std::uint64_t>(at, std::endian::little); }
  std::uint16_t le16(std::size_t at) const { return read<std::uint16_t>(at, std::endian::little); }
  std::uint32_t le32(std::size_t at) const { return read<std::uint32_t>(at, std::endian::little); }
  std::int32_t le32Signed(std::size_t at) const { return static_cast<std::int32_t>(le32(at)); }

 private:
  constexpr bool inside(std::size_t offset, std::size_t count) const {
    const bool ok = fits(offset, count);
    assert(ok && "ByteCursor read outside its span");
    return ok;
  }

  template <typename U>
  U load(std::size_t at, std::endian order) const {
    return byte_order::load<U>(bytes_.data() + at, order);
  }

  template <typename U>
  U read(std::size_t at, std::endian order) const {
    return inside(at, sizeof(U)) ? load<U>(at, order) : U{0};
  }

  std::span<const std::uint8_t> bytes_;
};

}  // namespace vek::base
