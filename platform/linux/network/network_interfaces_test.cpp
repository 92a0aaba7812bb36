/*
 * Checks the route-table and interface rules in two ways: as pure functions over made-up kernel
 * texts and entries, and through the readers against the running kernel. The text cases put tables
 * together from a header line and row helpers. The kernel cases run on a thread of their own that
 * moves into a private network namespace, changes links and routes step by step and reads the
 * facts as it goes. When the namespace or a tun device cannot be had, the thread leaves the reason
 * in a string, and the test skips with it after the join.
 */
#include "platform/linux/network/network_interfaces.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ear/relay/ear_helper_config.h"
#include "platform/linux/network/testing/private_network.h"

namespace vek::platform {
namespace {

using NetworkInterfaces::InterfaceAddress;
using testing::PrivateNetwork;

// The kernel's header line and rows, trailing padding included.
const std::string header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT       \n";

// Builds one row in the kernel's column order, with a fixed gateway. The metric has to land in
// column 6 and the mask in column 7, where the parser looks; the padding at the end yields no
// extra field.
std::string route(const std::string& iface, const std::string& destination, const std::string& flags,
                  const std::string& metric, const std::string& mask) {
  return iface + "\t" + destination + "\t010200C0\t" + flags + "\t0\t0\t" + metric + "\t" + mask + "\t0\t0\t0      \n";
}
// Flags 0003 are RTF_UP (1) and RTF_GATEWAY (2). Cases pass 0002 for a route that is not up, 0001
// for one without a gateway and 0201 for one that is up but rejects (RTF_REJECT is 0200).
std::string defaultRoute(const std::string& iface, const std::string& metric, const std::string& flags = "0003") {
  return route(iface, "00000000", flags, metric, "00000000");
}
const std::string subnetRoute = route("eth0", "000200C0", "0001", "0", "00FFFFFF");

TEST(NetworkInterfaces, DefaultRouteInterfaceFromTheRouteTable) {
  struct Case {
    std::string label;
    std::string table;
    std::optional<std::string> interface;
  };
  // A row to be passed over stands before a good eth1 row, often with metric 0, so a parser that
  // took it would not answer eth1. The metric -1 is read back as 4294967295 and loses to
  // 2147483647; compared as signed numbers it would win. The row cut short has seven fields where
  // eight are needed.
  const std::vector<Case> cases = {
      {"one default route", header + defaultRoute("eth0", "0") + subnetRoute, "eth0"},
      {"only a subnet route", header + subnetRoute, std::nullopt},
      {"header only", header, std::nullopt},
      {"empty", "", std::nullopt},
      {"lowest metric wins", header + defaultRoute("eth0", "100") + defaultRoute("wlan0", "50"), "wlan0"},
      {"first of equal metrics", header + defaultRoute("eth0", "100") + defaultRoute("eth1", "100"), "eth0"},
      {"metric above 2^31 printed negative",
       header + defaultRoute("eth0", "-1") + defaultRoute("eth1", "2147483647"), "eth1"},
      {"only a metric printed negative", header + defaultRoute("eth0", "-2147483648"), "eth0"},
      {"not up", header + defaultRoute("eth0", "0", "0002") + defaultRoute("eth1", "9"), "eth1"},
      {"rejecting route passed over", header + defaultRoute("*", "0", "0201") + defaultRoute("eth1", "9"), "eth1"},
      {"rejecting route on a device", header + defaultRoute("lo", "0", "0201") + defaultRoute("eth1", "9"), "eth1"},
      {"no device", header + defaultRoute("*", "0", "0001") + defaultRoute("eth1", "9"), "eth1"},
      {"mask not zero", header + route("eth0", "00000000", "0003", "0", "00000080"), std::nullopt},
      {"destination not zero", header + route("eth0", "0000000A", "0003", "0", "00000000"), std::nullopt},
      {"lower-case hex", header + route("eth0", "00000000", "000b", "0", "00000000"), "eth0"},
      {"no final line end", header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0", "eth0"},
      {"spaces between fields", "eth0 00000000 010200C0 0003 0 0 0 00000000 0 0 0\n", "eth0"},
      {"row cut short", header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\n" + defaultRoute("eth1", "9"), "eth1"},
      {"metric not a number", header + defaultRoute("eth0", "1x") + defaultRoute("eth1", "9"), "eth1"},
      {"metric beyond 32 bits", header + defaultRoute("eth0", "4294967296") + defaultRoute("eth1", "9"), "eth1"},
      {"metric below -2^31", header + defaultRoute("eth0", "-2147483649") + defaultRoute("eth1", "9"), "eth1"},
      {"flags not hex", header + defaultRoute("eth0", "0", "00G3") + defaultRoute("eth1", "9"), "eth1"},
      {"destination signed", header + route("eth0", "+0000000", "0003", "0", "00000000"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = NetworkInterfaces::defaultRouteInterface(c.table);
    if (c.interface) {
      EXPECT_EQ(found, *c.interface);
    } else {
      EXPECT_EQ(found, (base::Expected<std::string, std::string>(base::Unexpected(std::string("no default route")))));
    }
  }
}

TEST(NetworkInterfaces, DefaultGatewaysAreTheGatewayRowsOfEveryDefaultRoute) {
  struct Case {
    std::string label;
    std::string table;
    std::set<std::string> gateways;
  };
  // 010200C0 is 192.0.2.1 as the kernel prints it: the network-order bytes as a number.
  const std::vector<Case> cases = {
      {"one default route", header + defaultRoute("eth0", "0") + subnetRoute, {"192.0.2.1"}},
      {"two default routes", header + defaultRoute("eth0", "0") + "eth1\t00000000\t0A0A0A0A\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
       {"192.0.2.1", "10.10.10.10"}},
      {"default route without the gateway flag", header + defaultRoute("eth0", "0", "0001"), {}},
      {"gateway 0.0.0.0", header + "eth0\t00000000\t00000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
      {"gateway not hex", header + "eth0\t00000000\t0102XXC0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
      {"route not up", header + defaultRoute("eth0", "0", "0002"), {}},
      {"subnet route only", header + subnetRoute, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NetworkInterfaces::defaultGateways(c.table), c.gateways);
  }
}

// An interface has an entry for each of its addresses, so a name can turn up several times. Only
// AF_INET entries count, both for whether a name is listed and for its place.
TEST(NetworkInterfaces, UpIPv4NamesOnceInOrderOfFirstAppearance) {
  constexpr std::uint32_t live = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
  struct Case {
    std::string label;
    std::vector<InterfaceAddress> entries;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"typical list",
       {{"lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, AF_PACKET},
        {"eth0", live, AF_PACKET},
        {"wlan0", live, AF_PACKET},
        {"lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, AF_INET},
        {"eth0", live, AF_INET},
        {"wlan0", live, AF_INET},
        {"eth0", live, AF_INET6}},
       {"eth0", "wlan0"}},
      {"each name once", {{"eth0", live, AF_INET}, {"eth1", live, AF_INET}, {"eth0", live, AF_INET}}, {"eth0", "eth1"}},
      {"order of the first IPv4 entry",
       {{"eth1", live, AF_PACKET}, {"eth0", live, AF_INET}, {"eth1", live, AF_INET}},
       {"eth0", "eth1"}},
      {"up, not running", {{"eth0", IFF_UP, AF_INET}}, {}},
      {"running, not up", {{"eth0", IFF_RUNNING, AF_INET}}, {}},
      {"loopback not named lo", {{"dummy0", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, AF_INET}}, {}},
      {"IPv6 only", {{"eth0", live, AF_INET6}}, {}},
      {"no address", {{"tun0", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, AF_UNSPEC}}, {}},
      {"point-to-point with IPv4", {{"tun0", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, AF_INET}}, {"tun0"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NetworkInterfaces::ipv4UpNames(c.entries), c.names);
  }
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The real kernel facts in a namespace of the test's own. PrivateNetwork moves only
// the calling thread there, so the checks run on a thread other than the process's
// first one: the readers must follow the thread, not the process.
void checkRealFactsOfThisThreadsNamespace(std::string& skipped) {
  // Held to the end of the function, since its destructor takes the thread back to its old
  // namespace. The ASSERT macros leave with a plain return, so this function must return void.
  auto network = PrivateNetwork::create();
  if (!network) {
    skipped = network.error();
    return;
  }
  const std::string cap = PrivateNetwork::captureSide;
  const std::string peer = PrivateNetwork::peerSide;
  ASSERT_EQ((*network)->run("ip link set lo up"), 0);

  // Both ends of the pair are this namespace's own; loopback's zero address is none.
  const auto own = NetworkInterfaces::hardwareAddresses();
  // The two sides read the addresses by different ways, getifaddrs here and an ioctl in mac; both
  // put the first wire byte highest.
  EXPECT_EQ(own, (std::set<std::uint64_t>{(*network)->mac(cap), (*network)->mac(peer)}));

  EXPECT_FALSE(NetworkInterfaces::primaryIPv4Interface().has_value());
  EXPECT_FALSE(contains(NetworkInterfaces::ipv4UpInterfaces(), cap));

  ASSERT_EQ((*network)->run("ip addr add 10.9.0.1/24 dev " + cap + " && ip route add default via 10.9.0.2 dev " + cap +
                            " metric 100"),
            0);
  EXPECT_EQ(NetworkInterfaces::primaryIPv4Interface(), cap);
  const auto up = NetworkInterfaces::ipv4UpInterfaces();
  EXPECT_TRUE(contains(up, cap));
  EXPECT_FALSE(contains(up, "lo"));
  EXPECT_FALSE(contains(up, peer));  // up and running, but no IPv4 address

  // Metric 5 beats the 100 of the earlier route, so the primary interface moves to the other end,
  // while the gateways of both routes are still reported.
  ASSERT_EQ((*network)->run("ip addr add 10.8.0.1/24 dev " + peer + " && ip route add default via 10.8.0.2 dev " + peer +
                            " metric 5"),
            0);
  EXPECT_EQ(NetworkInterfaces::primaryIPv4Interface(), peer);
  EXPECT_TRUE(contains(NetworkInterfaces::ipv4UpInterfaces(), peer));
  EXPECT_EQ(NetworkInterfaces::defaultGateways(), (std::set<std::string>{"10.9.0.2", "10.8.0.2"}));

  ASSERT_EQ((*network)->run("ip route flush exact 0.0.0.0/0"), 0);
  EXPECT_FALSE(NetworkInterfaces::primaryIPv4Interface().has_value());
}

TEST(NetworkInterfaces, RealRoutesAndInterfacesOfTheCallingThreadsNamespace) {
  std::string skipped;
  std::thread([&] { checkRealFactsOfThisThreadsNamespace(skipped); }).join();
  // GTEST_SKIP returns from the function it stands in, so it has to be in the test body.
  if (!skipped.empty()) GTEST_SKIP() << "no private network: " << skipped;
}

// A full-tunnel VPN: the default route leaves through a tun device, which carries
// no Ethernet frames, so the capture falls to the Ethernet interface that is up.
void checkTunnelAsTheDefaultRoute(std::string& skipped) {
  auto network = PrivateNetwork::create();
  if (!network) {
    skipped = network.error();
    return;
  }
  const std::string cap = PrivateNetwork::captureSide;
  const std::string tunnel = "vek-tun";
  if ((*network)->run("ip tuntap add dev " + tunnel + " mode tun 2>/dev/null") != 0) {
    skipped = "no tun devices here";
    return;
  }
  // The capture end needs an IPv4 address here to be among the interfaces the choice can fall back
  // to.
  ASSERT_EQ((*network)->run("ip link set lo up && ip link set " + tunnel + " up && ip addr add 10.66.0.2/32 dev " +
                            tunnel + " && ip addr add 10.9.0.1/24 dev " + cap + " && ip route add default dev " + tunnel),
            0);
  ASSERT_EQ(NetworkInterfaces::primaryIPv4Interface(), tunnel);
  // ARPHRD_NONE is an answer and not a missing one: the tun device exists but has no hardware
  // address. For vek-absent linkType gives none, which compares unequal to ARPHRD_ETHER.
  EXPECT_EQ(NetworkInterfaces::linkType(tunnel), ARPHRD_NONE);
  EXPECT_FALSE(NetworkInterfaces::isEthernet(tunnel));
  EXPECT_FALSE(NetworkInterfaces::isEthernet("lo"));
  EXPECT_FALSE(NetworkInterfaces::isEthernet("vek-absent"));
  EXPECT_TRUE(NetworkInterfaces::isEthernet(cap));
  // The primary interface is the tunnel, which isEthernet refuses, so the expected name has to
  // come from the list of up IPv4 interfaces.
  EXPECT_EQ(ear::VEKEarHelperConfig::autoInterface(NetworkInterfaces::primaryIPv4Interface,
                                                   NetworkInterfaces::ipv4UpInterfaces, NetworkInterfaces::isEthernet),
            cap);
}

TEST(NetworkInterfaces, TunnelAsTheDefaultRouteLeavesTheCaptureOnEthernet) {
  std::string skipped;
  std::thread([&] { checkTunnelAsTheDefaultRoute(skipped); }).join();
  if (!skipped.empty()) GTEST_SKIP() << "no private network: " << skipped;
}

}  // namespace
}  // namespace vek::platform
