// The network around this host as the quarantine reads it: the neighbour table,
// the default gateways and this host's own hardware addresses, as the Environment's
// `arp`, `gateways` and `localMACs` give them. These are the parsers of the
// target platform's routing-table dump (routing messages from sysctl) and of
// `netstat -rn -f inet`, as pure functions over bytes and text; the Linux
// readers behind the same members are in platform/linux/network/.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vek::contain::VEKQuarantine {

// A 6-byte hardware address (first wire byte highest) in the normalised text form.
[[nodiscard]] std::string macText(std::uint64_t raw);

// The IPv4 neighbours in a routing-table dump of link-layer entries: messages of at
// least 92 bytes (their length the 16-bit number at offset 0, their address mask
// the 32-bit number at offset 12, both in the machine's little-endian order), each
// with its socket addresses after the header. A message that is short or runs past
// the data ends the walk. Entries without a 6-byte link-layer address or with an
// all-zero one are left out; a later message for an address replaces an earlier.
[[nodiscard]] std::map<std::string, std::string> neighboursInRoutingMessages(std::span<const std::uint8_t> dump);

// The gateways of the "default" lines of `netstat -rn -f inet` output whose second
// field is a dotted IPv4 address.
[[nodiscard]] std::set<std::string> defaultGatewaysInNetstat(std::string_view output);

// Runs a tool (path and arguments) and gives its standard output.
using Run = std::function<std::string(const std::string& executable, const std::vector<std::string>& arguments)>;

// defaultGatewaysInNetstat over "/usr/sbin/netstat" "-rn" "-f" "inet" run by `run`.
[[nodiscard]] std::set<std::string> gateways(const Run& run);

}  // namespace vek::contain::VEKQuarantine
