// ContainIPv4: IPv4 addresses as the containment requests name them, in dotted
// text, and the set of this machine's own addresses they are checked against.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vek::contain::ContainIPv4 {

// Four dot-separated pieces, each 1 to 3 ASCII digits with a value below 256.
// Leading zeros are accepted ("010" is 10); nothing else is (no spaces, signs,
// empty pieces or other notations).
[[nodiscard]] bool isValid(std::string_view text);

// The address of a dotted IPv4 text as the system's text-to-address conversion
// (inet_pton) reads it, first octet highest: exactly four decimal numbers below
// 256, no leading zeros; none for anything else.
[[nodiscard]] std::optional<std::uint32_t> parse(std::string_view text);

// In 10.0.0.0/8, 172.16.0.0/12, 169.254.0.0/16 or 192.168.0.0/16: a private or
// link-local address, one of the local network.
[[nodiscard]] bool isPrivate(std::uint32_t address);

// The text starts with "127".
[[nodiscard]] bool isLoopback(std::string_view text);

// The dotted IPv4 addresses of every interface that is up, loopback addresses
// (127.*) left out; the empty set when the interfaces cannot be listed.
[[nodiscard]] std::set<std::string> localAddresses();

}  // namespace vek::contain::ContainIPv4
