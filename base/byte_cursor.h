// ByteCursor: the one way this project reads bytes that came from outside.
//
// A read-only view over a byte span with fixed-width reads at absolute offsets.
// Callers check `fits` first and turn a miss into their own error value; a read
// that would still leave the span is a caller bug: it traps in checked builds
// (assertions on) and yields 0 otherwise, and it never touches memory outside
// the span either way.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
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
    return inside(offset, count) ? bytes_.subspan(offset, count) : std::span<const std::uint8_t>{};
  }

  constexpr std::uint8_t u8(std::size_t at) const { return inside(at, 1) ? bytes_[at] : 0; }
  constexpr std::uint16_t be16(std::size_t at) const { return static_cast<std::uint16_t>(bigEndian(at, 2)); }
  constexpr std::uint32_t be32(std::size_t at) const { return static_cast<std::uint32_t>(bigEndian(at, 4)); }
  constexpr std::uint64_t be48(std::size_t at) const { return bigEndian(at, 6); }
  constexpr std::uint64_t be64(std::size_t at) const { return bigEndian(at, 8); }
  constexpr std::uint16_t le16(std::size_t at) const { return static_cast<std::uint16_t>(littleEndian(at, 2)); }
  constexpr std::uint32_t le32(std::size_t at) const { return static_cast<std::uint32_t>(littleEndian(at, 4)); }
  constexpr std::int32_t le32Signed(std::size_t at) const { return static_cast<std::int32_t>(le32(at)); }

 private:
  constexpr bool inside(std::size_t offset, std::size_t count) const {
    const bool ok = fits(offset, count);
    assert(ok && "ByteCursor read outside its span");
    return ok;
  }

  constexpr std::uint64_t bigEndian(std::size_t at, std::size_t width) const {
    if (!inside(at, width)) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes_[at + i];
    return value;
  }

  constexpr std::uint64_t littleEndian(std::size_t at, std::size_t width) const {
    if (!inside(at, width)) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = width; i > 0; --i) value = (value << 8) | bytes_[at + i - 1];
    return value;
  }

  std::span<const std::uint8_t> bytes_;
};

}  // namespace vek::base
