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

// One store of the field's exact width, in `order`: for the few places that write
// a format this project also reads.
template <typename U>
void store(std::uint8_t* at, U value, std::endian order) {
  if (order != std::endian::native) {
    if constexpr (sizeof(U) == 2) value = __builtin_bswap16(value);
    if constexpr (sizeof(U) == 4) value = __builtin_bswap32(value);
    if constexpr (sizeof(U) == 8) value = __builtin_bswap64(value);
  }
  std::memcpy(at, &value, sizeof(U));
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
  template <std::size_t>
  friend class OptionalByteWindow;
  constexpr explicit ByteWindow(const std::uint8_t* bytes) : bytes_(bytes) {}

  template <typename U, std::size_t at>
  U read(std::endian order) const {
    static_assert(at + sizeof(U) <= N, "ByteWindow read outside its bytes");
    return byte_order::load<U>(bytes_ + at, order);
  }

  const std::uint8_t* bytes_;  // N bytes; null only inside an OptionalByteWindow that holds none
};

// What ByteCursor::window gives: a window, or none. Used as a std::optional is
// (`if (!w)`, `w->be16<0>()`), and like one, holding none it must not be read.
// Not a std::optional: GCC keeps that one's flag in memory and tests it again
// after every window, which on the path each captured frame takes costs a tenth
// of the frame; here none is a null pointer, tested once.
template <std::size_t N>
class OptionalByteWindow {
 public:
  constexpr bool has_value() const { return window_.bytes_ != nullptr; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr const ByteWindow<N>* operator->() const {
    assert(has_value() && "read of a window that does not fit");
    return &window_;
  }
  constexpr const ByteWindow<N>& operator*() const { return *operator->(); }

 private:
  friend class ByteCursor;
  constexpr explicit OptionalByteWindow(const std::uint8_t* bytes) : window_(bytes) {}

  ByteWindow<N> window_;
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
  constexpr OptionalByteWindow<N> window(std::size_t offset) const {
    if (!fits(offset, N)) return OptionalByteWindow<N>(nullptr);
    if constexpr (N == 0) {
      // The span of no bytes may have no address; its window of no bytes still fits.
      if (bytes_.data() == nullptr) return OptionalByteWindow<N>(&noBytes);
    }
    return OptionalByteWindow<N>(bytes_.data() + offset);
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

  static constexpr std::uint8_t noBytes = 0;

  std::span<const std::uint8_t> bytes_;
};

}  // namespace vek::base
