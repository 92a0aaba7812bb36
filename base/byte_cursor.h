// ByteCursor: the one way this project reads bytes that came from outside.
//
// A read-only view over a byte span with fixed-width reads at absolute offsets.
// Callers check `fits` first and turn a miss into their own error value; a read
// that would still leave the span is a caller bug: it traps in checked builds
// (assertions on) and yields 0 otherwise, and it never touches memory outside
// the span either way.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vek::base {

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

  // One bounds check and one load per field: these reads sit on the per-frame path.
  // Each load has its field's exact width, which lets the processor forward it.
  template <typename U>
  U load(std::size_t at, std::endian order) const {
    U value;
    std::memcpy(&value, bytes_.data() + at, sizeof(U));
    if (order != std::endian::native) {
      if constexpr (sizeof(U) == 2) value = __builtin_bswap16(value);
      if constexpr (sizeof(U) == 4) value = __builtin_bswap32(value);
      if constexpr (sizeof(U) == 8) value = __builtin_bswap64(value);
    }
    return value;
  }

  template <typename U>
  U read(std::size_t at, std::endian order) const {
    return inside(at, sizeof(U)) ? load<U>(at, order) : U{0};
  }

  std::span<const std::uint8_t> bytes_;
};

}  // namespace vek::base
