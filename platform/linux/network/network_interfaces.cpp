#include "platform/linux/network/network_interfaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "base/file_io.h"
#include "base/number.h"
#include "base/unique_fd.h"

namespace vek::platform::NetworkInterfaces {

namespace {

// /proc/net and /proc/self/net show the namespace of the process's first thread;
// only thread-self follows the calling thread into another one. In a program whose
// threads share one namespace the two agree.
constexpr const char* routeTablePath = "/proc/thread-self/net/route";

// Column positions of /proc/net/route, fixed by the kernel.
constexpr std::size_t ifaceColumn = 0, destinationColumn = 1, gatewayColumn = 2, flagsColumn = 3, metricColumn = 6,
                      maskColumn = 7;
constexpr std::size_t columnsNeeded = 8;
// The longest route table read: lines of about 130 bytes, so tens of thousands of
// entries.
constexpr std::size_t maxTableText = 8 << 20;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

using base::number;

// The kernel prints the 32-bit metric with %d.
std::optional<std::uint32_t> metricValue(std::string_view text) {
  const auto value = number<std::int64_t>(text, 10);
  if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// Calls `use` with each line of `table` split into its fields.
template <typename Use>
void forEachRow(std::string_view table, Use use) {
  while (!table.empty()) {
    const std::size_t lineEnd = std::min(table.find('\n'), table.size());
    use(fields(table.substr(0, lineEnd)));
    table.remove_prefix(std::min(lineEnd + 1, table.size()));
  }
}

// Calls `use` with the fields, metric and flags of every IPv4 default route of
// `routeTable` that is up, carries traffic and names an interface.
template <typename Use>
void forEachDefaultRoute(std::string_view routeTable, Use use) {
  forEachRow(routeTable, [&](const std::vector<std::string_view>& row) {
    if (row.size() < columnsNeeded || row[ifaceColumn] == "*") return;
    const auto destinationValue = number<std::uint32_t>(row[destinationColumn], 16);
    const auto maskValue = number<std::uint32_t>(row[maskColumn], 16);
    const auto flagsValue = number<std::uint32_t>(row[flagsColumn], 16);
    const auto metricOfRow = metricValue(row[metricColumn]);
    if (!destinationValue || !maskValue || !flagsValue || !metricOfRow) return;
    if (*destinationValue != 0 || *maskValue != 0) return;
    if ((*flagsValue & RTF_UP) == 0 || (*flagsValue & RTF_REJECT) != 0) return;
    use(row, *metricOfRow, *flagsValue);
  });
}

std::string dotted(std::uint32_t firstOctetHighest) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((firstOctetHighest >> shift) & 0xFF);
  }
  return text;
}

}  // namespace

base::Expected<std::string, std::string> defaultRouteInterface(std::string_view routeTable) {
  std::optional<std::string> best;
  std::uint32_t bestMetric = 0;
  forEachDefaultRoute(routeTable, [&](const std::vector<std::string_view>& row, std::uint32_t metric, std::uint32_t) {
    if (!best || metric < bestMetric) {
      best = std::string(row[ifaceColumn]);
      bestMetric = metric;
    }
  });
  if (!best) return base::Unexpected(std::string("no default route"));
  return *std::move(best);
}

std::set<std::string> defaultGateways(std::string_view routeTable) {
  std::set<std::string> gateways;
  forEachDefaultRoute(routeTable, [&](const std::vector<std::string_view>& row, std::uint32_t, std::uint32_t flags) {
    // The kernel prints the address's network-order bytes read as a number of this
    // machine's byte order.
    const auto gateway = number<std::uint32_t>(row[gatewayColumn], 16);
    if ((flags & RTF_GATEWAY) == 0 || !gateway || *gateway == 0) return;
    gateways.insert(dotted(ntohl(*gateway)));
  });
  return gateways;
}

std::vector<std::string> ipv4UpNames(std::span<const InterfaceAddress> entries) {
  constexpr std::uint32_t upAndRunning = IFF_UP | IFF_RUNNING;
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if ((entry.flags & upAndRunning) != upAndRunning || (entry.flags & IFF_LOOPBACK) != 0) continue;
    if (entry.family != AF_INET) continue;
    if (std::find(names.begin(), names.end(), entry.name) == names.end()) names.push_back(entry.name);
  }
  return names;
}

base::Expected<std::string, std::string> primaryIPv4Interface() {
  const auto table = base::readFile<std::string>(routeTablePath, maxTableText);
  if (!table) return base::Unexpected(std::string(routeTablePath) + ": " + base::readFailureText(table.error()));
  return defaultRouteInterface(*table);
}

std::set<std::string> defaultGateways() {
  const auto table = base::readFile<std::string>(routeTablePath, maxTableText);
  if (!table) return {};
  return defaultGateways(*table);
}

std::vector<std::string> ipv4UpInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(head, &::freeifaddrs);
  std::vector<InterfaceAddress> entries;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    entries.push_back({.name = entry->ifa_name != nullptr ? entry->ifa_name : "",
                       .flags = entry->ifa_flags,
                       .family = entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : AF_UNSPEC});
  }
  return ipv4UpNames(entries);
}

std::set<std::uint64_t> hardwareAddresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(head, &::freeifaddrs);
  std::set<std::uint64_t> addresses;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    sockaddr_ll link{};
    std::memcpy(&link, entry->ifa_addr, sizeof(link));
    if (link.sll_halen != 6) continue;
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < 6; ++i) raw = (raw << 8) | link.sll_addr[i];
    if (raw != 0) addresses.insert(raw);
  }
  return addresses;
}

std::optional<std::uint16_t> linkType(const std::string& name) {
  ifreq request{};
  if (name.empty() || name.size() >= sizeof(request.ifr_name)) return std::nullopt;
  std::copy(name.begin(), name.end(), request.ifr_name);
  // Any socket will do: it answers for the namespace it was made in, the calling thread's.
  const base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Every link answers, one without a hardware address (a tun device) too.
  if (!socket || ::ioctl(socket.get(), SIOCGIFHWADDR, &request) != 0) return std::nullopt;
  return request.ifr_hwaddr.sa_family;
}

bool isEthernet(const std::string& name) { return linkType(name) == ARPHRD_ETHER; }

}  // namespace vek::platform::NetworkInterfaces
