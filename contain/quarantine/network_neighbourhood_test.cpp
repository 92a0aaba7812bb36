/*
 * Checks the routing-message walk, the netstat parser and the MAC text form on input built by
 * hand. The helpers build a dump from the inside out: `inet` and `link` make socket addresses,
 * `message` wraps them in a header and pads them, and `joined` puts messages one after another.
 * The table of cases then compares the whole resulting map, so an unexpected extra entry fails as
 * surely as a lost one. No real tool is run, because `gateways` gets a lambda in its place.
 */
#include "contain/quarantine/network_neighbourhood.h"

#include <gtest/gtest.h>

namespace vek::contain {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes inet(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {16, 2, 0, 0, a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0};  // sockaddr_in
}

// A link-layer socket address with a name of `name` bytes and `hardware` after it.
Bytes link(const Bytes& hardware, std::uint8_t name = 3) {
  Bytes address;
  // With a 3-byte name and 6 hardware bytes this is 8 + 3 + 6 = 17, which `message` then pads to
  // 20 without changing the length byte.
  address.push_back(static_cast<std::uint8_t>(8 + name + hardware.size()));
  address.push_back(18);
  for (int i = 0; i < 3; ++i) address.push_back(0);
  address.push_back(name);
  address.push_back(static_cast<std::uint8_t>(hardware.size()));
  address.push_back(0);
  for (int i = 0; i < name; ++i) address.push_back('x');
  for (const std::uint8_t octet : hardware) address.push_back(octet);
  return address;
}

// A routing message: the 92-byte header with its length and address mask, then
// each socket address padded to a multiple of 4.
Bytes message(std::uint32_t mask, const std::vector<Bytes>& addresses) {
  Bytes bytes(92, 0);
  for (const auto& address : addresses) {
    bytes.insert(bytes.end(), address.begin(), address.end());
    while (bytes.size() % 4 != 0) bytes.push_back(0);
  }
  // The length can be written only now that the padded addresses are in place. An IPv4 destination
  // and a link address with the default name give 92 + 16 + 20 = 128.
  bytes[0] = static_cast<std::uint8_t>(bytes.size() & 0xFF);
  bytes[1] = static_cast<std::uint8_t>(bytes.size() >> 8);
  // The mask is stored lowest byte first, as the parser reads it: 0x3 means destination and
  // gateway, 0x7 adds the netmask.
  for (int i = 0; i < 4; ++i) bytes[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(mask >> (8 * i));
  return bytes;
}

Bytes joined(const std::vector<Bytes>& messages) {
  Bytes all;
  for (const auto& m : messages) all.insert(all.end(), m.begin(), m.end());
  return all;
}

const Bytes mac9 = {0x02, 0, 0, 0, 0, 0x09};
const Bytes macA = {0xAA, 0xBB, 0xCC, 0, 0, 0x0A};

TEST(RoutingMessageWalk, NeighboursFromCraftedMessages) {
  using Table = std::map<std::string, std::string>;
  struct Case {
    std::string label;
    Bytes dump;
    Table table;
  };
  // In the short-message case the 91 zero bytes claim a length of 0, so the walk stops there and
  // doesn't search on for the valid message behind them. In the case without a gateway bit the
  // link address is in the bytes, but the mask doesn't announce it.
  const std::vector<Case> cases = {
      {"one entry", message(0x3, {inet(192, 168, 1, 9), link(mac9)}), {{"192.168.1.9", "02:00:00:00:00:09"}}},
      {"name of 5 bytes, odd padding", message(0x3, {inet(10, 0, 0, 1), link(macA, 5)}), {{"10.0.0.1", "aa:bb:cc:00:00:0a"}}},
      {"netmask after the gateway is skipped", message(0x7, {inet(10, 0, 0, 1), link(mac9), inet(255, 255, 255, 255)}),
       {{"10.0.0.1", "02:00:00:00:00:09"}}},
      {"incomplete: no hardware address", message(0x3, {inet(10, 0, 0, 2), link({})}), {}},
      {"all zero", message(0x3, {inet(10, 0, 0, 3), link(Bytes(6, 0))}), {}},
      {"no gateway bit", message(0x1, {inet(10, 0, 0, 4), link(mac9)}), {}},
      {"gateway not link layer", message(0x3, {inet(10, 0, 0, 5), inet(10, 0, 0, 1)}), {}},
      {"later message for the same address wins",
       joined({message(0x3, {inet(10, 0, 0, 6), link(mac9)}), message(0x3, {inet(10, 0, 0, 6), link(macA)})}),
       {{"10.0.0.6", "aa:bb:cc:00:00:0a"}}},
      {"a short message ends the walk, earlier entries stay",
       joined({message(0x3, {inet(10, 0, 0, 7), link(mac9)}), Bytes(91, 0), message(0x3, {inet(10, 0, 0, 8), link(mac9)})}),
       {{"10.0.0.7", "02:00:00:00:00:09"}}},
      {"a length below 92 ends the walk", joined({message(0x3, {inet(10, 0, 0, 7), link(mac9)}), [] {
                                              Bytes m = message(0x3, {inet(10, 0, 0, 8), link(mac9)});
                                              m[0] = 91;
                                              m[1] = 0;
                                              return m;
                                            }()}),
       {{"10.0.0.7", "02:00:00:00:00:09"}}},
      {"a length past the data ends the walk", [] {
         Bytes m = message(0x3, {inet(10, 0, 0, 9), link(mac9)});
         // The message now claims 132 bytes where 128 are present.
         m[0] = static_cast<std::uint8_t>(m[0] + 4);
         return m;
       }(),
       {}},
      {"hardware address cut off by the message's end", [] {
         Bytes m = message(0x3, {inet(10, 0, 0, 10), link(mac9)});
         // Header, destination, link header, name and only 4 of the 6 hardware bytes make 123. The
         // stated length is set to match, so the message passes the outer checks and fails only
         // where the hardware address is read.
         m.resize(92 + 16 + 8 + 3 + 4);
         m[0] = static_cast<std::uint8_t>(m.size());
         return m;
       }(),
       {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(VEKQuarantine::neighboursInRoutingMessages(c.dump), c.table);
  }
}

TEST(NetstatGateways, DefaultLinesWithAnIPv4Gateway) {
  // Two lines count, one separated by spaces and one by tabs. The others fail in turn on a link
  // gateway, a missing second field, an octet above 255, and a first field that is not exactly
  // "default".
  const std::string output =
      "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n"
      "default            192.168.1.1        UGScg          en0       \n"
      "default            link#17            UCSIg        utun3       \n"
      "default\t10.0.0.1\tUGScIg\ten7\n"
      "default\n"
      "default            192.168.1.300      UGScg          en0       \n"
      "127                127.0.0.1          UCS            lo0       \n"
      "defaults           192.168.1.2        UGScg          en0       \n";
  EXPECT_EQ(VEKQuarantine::defaultGatewaysInNetstat(output), (std::set<std::string>{"192.168.1.1", "10.0.0.1"}));
  std::vector<std::string> ran;
  const auto found = VEKQuarantine::gateways([&](const std::string& executable, const std::vector<std::string>& arguments) {
    // Path and arguments are recorded in one list, so the last check covers the exact command and
    // its order.
    ran.push_back(executable);
    ran.insert(ran.end(), arguments.begin(), arguments.end());
    return std::string("default 192.168.7.1 UGSc en0\n");
  });
  EXPECT_EQ(found, std::set<std::string>{"192.168.7.1"});
  EXPECT_EQ(ran, (std::vector<std::string>{"/usr/sbin/netstat", "-rn", "-f", "inet"}));
}

TEST(MacText, SixLowerCaseOctets) {
  // The octets 01 and 0a show that a leading zero is kept.
  EXPECT_EQ(VEKQuarantine::macText(0xAABBCC00010AULL), "aa:bb:cc:00:01:0a");
  EXPECT_EQ(VEKQuarantine::macText(0), "00:00:00:00:00:00");
}

}  // namespace
}  // namespace vek::contain
