// NetworkInterfaces: the system facts behind the helper's automatic choice of
// capture interface, read from Linux: the primary IPv4 interface (the interface of
// the IPv4 default route) and the interfaces that are up with an IPv4 address.
//
// The rules are pure functions over the kernel's texts and entries, tested without
// the system; the two readers around them are thin. Neither ever fails: what cannot
// be read counts as no route and no interface.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace vek::platform::NetworkInterfaces {

// The interface of the IPv4 default route with the lowest metric (the first of
// equals) in the text of /proc/net/route: rows with destination and mask 00000000
// and the up flag. Rows that reject traffic or name no interface ("*") are not a
// way out of any interface and are passed over; so are the header and malformed
// rows. The kernel prints metrics above 2^31 - 1 as negative numbers; they are
// read back as the unsigned values they are. "no default route" when no row
// qualifies.
[[nodiscard]] base::Expected<std::string, std::string> defaultRouteInterface(std::string_view routeTable);

// The gateways of the IPv4 default routes of a /proc/net/route text (the rows
// defaultRouteInterface takes that also carry the gateway flag), dotted.
[[nodiscard]] std::set<std::string> defaultGateways(std::string_view routeTable);

// One entry of getifaddrs, as far as the choice needs it.
struct InterfaceAddress {
  std::string name;
  std::uint32_t flags = 0;  // IFF_* bits
  int family = 0;           // the address's AF_* family; AF_UNSPEC when it has none

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// The names of the entries that are up and running, not loopback, with an IPv4
// address; each name once, in order of first appearance.
[[nodiscard]] std::vector<std::string> ipv4UpNames(std::span<const InterfaceAddress> entries);

// defaultRouteInterface over the routing table of the calling thread's network
// namespace; else why there is none (the table cannot be read, or has no default
// route).
[[nodiscard]] base::Expected<std::string, std::string> primaryIPv4Interface();

// defaultGateways over the routing table of the calling thread's network
// namespace; empty when it cannot be read.
[[nodiscard]] std::set<std::string> defaultGateways();

// ipv4UpNames over getifaddrs; empty when the list cannot be read.
[[nodiscard]] std::vector<std::string> ipv4UpInterfaces();

// The link type (ARPHRD_*) of the named interface of the calling thread's network
// namespace; none when there is no such interface.
[[nodiscard]] std::optional<std::uint16_t> linkType(const std::string& name);
// True when the named interface carries Ethernet frames (ARPHRD_ETHER: wired,
// Wi-Fi, bridges, veth and tap links); false for tunnels (tun, WireGuard, PPP,
// IP-in-IP), loopback and names of no interface.
[[nodiscard]] bool isEthernet(const std::string& name);

// The 6-byte hardware addresses of every interface of the calling thread's network
// namespace (MAC raw values, first wire byte highest), all-zero ones left out:
// this host's own addresses, for the full-ear verdict. Empty when the list cannot
// be read.
[[nodiscard]] std::set<std::uint64_t> hardwareAddresses();

}  // namespace vek::platform::NetworkInterfaces
