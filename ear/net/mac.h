// MAC: a 48-bit hardware address as one number, first wire byte most significant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::ear {

struct MAC {
  static constexpr std::uint64_t mask = 0xFFFF'FFFF'FFFFULL;

  constexpr MAC() = default;
  // Keeps only the low 48 bits of `value`.
  constexpr explicit MAC(std::uint64_t value) : raw(value & mask) {}

  std::uint64_t raw = 0;

  // Bit 40: the lowest bit of the first octet, set for broadcast and every multicast group.
  constexpr bool isMulticast() const { return (raw >> 40 & 1) != 0; }
  // Bit 41: the second-lowest bit of the first octet.
  constexpr bool isLocallyAdministered() const { return (raw >> 41 & 1) != 0; }
  // A maker-assigned, individual address; the all-zero address is not one.
  constexpr bool isUniversalUnicast() const { return raw != 0 && !isMulticast() && !isLocallyAdministered(); }

  // Six lower-case two-digit hexadecimal octets joined by ":", e.g. "00:1a:2b:3c:4d:5e".
  std::string string() const;

  friend constexpr bool operator==(MAC, MAC) = default;
};

// A typed-in hardware address: six groups of one or two hexadecimal digits split by
// ":" or "-" (mixed freely), or twelve bare hexadecimal digits, with white space and
// line breaks around it ignored. Anything else gives none.
std::optional<MAC> parseMAC(std::string_view text);

}  // namespace vek::ear
