// IPv6Address and IPAddress: network-layer addresses as plain numbers.
//
// An IPv4 address is a 32-bit number, first wire byte most significant; an IPv6
// address is two big-endian 64-bit halves. IPAddress tells the two apart: a v4
// address never equals a v6 one, not even its IPv4-mapped form.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vek::ear {

struct IPv6Address {
  std::uint64_t hi = 0;  // first eight wire bytes
  std::uint64_t lo = 0;  // last eight wire bytes

  friend constexpr bool operator==(IPv6Address, IPv6Address) = default;
};

struct IPAddress {
  std::variant<std::uint32_t, IPv6Address> value;

  static constexpr IPAddress v4(std::uint32_t address) { return IPAddress{address}; }
  static constexpr IPAddress v6(IPv6Address address) { return IPAddress{address}; }

  constexpr bool isV4() const { return value.index() == 0; }
  constexpr bool isV6() const { return value.index() == 1; }

  friend constexpr bool operator==(const IPAddress&, const IPAddress&) = default;
};

// Dotted-quad text, e.g. "192.168.1.1".
std::string ipv4Text(std::uint32_t address);
// RFC 5952 text: lower case, no leading zeros, the longest run of two or more zero
// groups (the first on a tie) as "::", and the dotted tail for IPv4-mapped addresses.
std::string ipv6Text(IPv6Address address);
// The text of either case.
std::string ipText(const IPAddress& address);

}  // namespace vek::ear
