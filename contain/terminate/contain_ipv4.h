// ContainIPv4: IPv4 addresses as the containment requests name them, in dotted
// text, and the set of this machine's own addresses they are checked against.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace vek::contain::ContainIPv4 {

// Four dot-separated pieces, each 1 to 3 ASCII digits with a value below 256.
// Leading zeros are accepted ("010" is 10); nothing else is (no spaces, signs,
// empty pieces or other notations).
[[nodiscard]] bool isValid(std::string_view text);

// The text starts with "127.".
[[nodiscard]] bool isLoopback(std::string_view text);

// The dotted IPv4 addresses of every interface that is up, loopback addresses
// (127.*) left out; the empty set when the interfaces cannot be listed.
[[nodiscard]] std::set<std::string> localAddresses();

}  // namespace vek::contain::ContainIPv4
