/*
 * Puts built frames through the decoder and checks which sender is read from each, as hardware
 * address, VLAN and IP address, or that none is. The rows cover ARP, IPv4 and IPv6, with and
 * without VLAN tags, and frames that must name nobody.
 */
#include "ear/identity/frame_observation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ear/decode/frame_decoder.h"
#include "ear/testing/frames.h"

namespace vek::ear {
namespace {

using testing::Bytes;
using testing::Frame;

// The first octet is 0x00, so its 0x02 bit, which marks locally administered addresses, is clear.
constexpr std::uint64_t sender = 0x001A2B3C4D5E;   // universal, in ARP bodies and Ethernet sources
// Serves as the Ethernet destination in other rows, so that mixing up source and destination shows
// too.
constexpr std::uint64_t relayed = 0x00AA00BB00CC;  // an Ethernet source that is not the ARP sender

FrameObservation seen(std::uint64_t mac, std::uint16_t segment, IPAddress ip) {
  return {MAC(mac), {SegmentID{segment}, ip}};
}

TEST(ObservationFromFrame, NamesTheSenderOfARPAndIPFramesOnTheirSegment) {
  // The link-local address that modified EUI-64 derives from `sender`: FF FE goes into the middle
  // of the hardware address and bit 0x02 of its first octet is flipped, so 00 becomes 02.
  const IPAddress v6Source = IPAddress::v6({0xFE80'0000'0000'0000, 0x21A'2BFF'FE3C'4D5E});
  // Rows that set no IP source expect 0x0A000001, the builder's default. In the tag 0xE00A the top
  // three bits are priority 7 and the low twelve are the VLAN ID, 0x00A or 10.
  const struct Case {
    std::string name;
    Bytes frame;
    std::optional<FrameObservation> expected;
  } cases[] = {
      {"ARP request: the sender fields, not the Ethernet source",
       Frame()
           .ethernet(testing::macBroadcast, relayed, 0x0806)
           .arp({.senderMAC = sender, .senderIP = 0xC0A80A07})
           .bytes(),
       seen(sender, 0, IPAddress::v4(0xC0A80A07))},
      {"ARP reply in VLAN 10",
       Frame().ethernet(relayed, sender, 0x8100).vlan(10, 0x0806).arp({.opcode = 2, .senderMAC = sender}).bytes(),
       seen(sender, 10, IPAddress::v4(0x0A000001))},
      {"ARP probe: the unspecified sender address is passed on",
       Frame().ethernet(testing::macBroadcast, sender, 0x0806).arp({.senderMAC = sender, .senderIP = 0}).bytes(),
       seen(sender, 0, IPAddress::v4(0))},
      {"ARP for another protocol with 4-byte addresses",
       Frame()
           .ethernet(testing::macBroadcast, sender, 0x0806)
           .arp({.protocolType = 0x86DD, .senderMAC = sender})
           .bytes(),
       std::nullopt},
      {"IPv4 TCP", Frame().ethernet(relayed, sender, 0x0800).ipv4({.src = 0x0A000009}).tcp().bytes(),
       seen(sender, 0, IPAddress::v4(0x0A000009))},
      {"IPv4 with a priority-tagged VLAN ID 10 (priority bits are no part of the ID)",
       Frame().ethernet(relayed, sender, 0x8100).vlan(0xE00A, 0x0800).ipv4({.proto = 17}).udp().bytes(),
       seen(sender, 10, IPAddress::v4(0x0A000001))},
      {"two tags: the outer one is the segment",
       Frame().ethernet(relayed, sender, 0x8100).vlan(100, 0x8100).vlan(200, 0x0800).ipv4().tcp().bytes(),
       seen(sender, 100, IPAddress::v4(0x0A000001))},
      {"IPv6 UDP in VLAN 7",
       Frame()
           .ethernet(relayed, sender, 0x8100)
           .vlan(7, 0x86DD)
           .ipv6({.nextHeader = 17, .srcHi = 0xFE80'0000'0000'0000, .srcLo = 0x21A'2BFF'FE3C'4D5E})
           .udp()
           .bytes(),
       seen(sender, 7, v6Source)},
      {"a non-first IPv4 fragment still names its sender",
       Frame()
           .ethernet(relayed, sender, 0x0800)
           .ipv4({.flags = 0, .fragmentOffset = 185, .src = 0x0A000003})
           .payload(8)
           .bytes(),
       seen(sender, 0, IPAddress::v4(0x0A000003))},
      {"a locally administered source is passed on for the table to judge",
       Frame().ethernet(relayed, testing::macA, 0x0800).ipv4().tcp().bytes(),
       seen(testing::macA, 0, IPAddress::v4(0x0A000001))},
      {"another EtherType (LLDP)", Frame().ethernet(0x0180C200000E, sender, 0x88CC).payload(40).bytes(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = FrameDecoder::decode(c.frame);
    // Rows that expect no sender must decode as well: their empty result has to come from
    // `observationFromFrame`, not from a frame the decoder refused.
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(observationFromFrame(*frame), c.expected);
  }
}

}  // namespace
}  // namespace vek::ear
