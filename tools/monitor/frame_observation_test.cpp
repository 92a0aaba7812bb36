/*
 * Feeds hand-built frames through the real decoder and compares what observationFromFrame makes of
 * them with the expected sender. A single table holds frames that give an observation and frames
 * that must give none.
 */
#include "tools/monitor/frame_observation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ear/decode/frame_decoder.h"
#include "ear/testing/frames.h"

namespace vek::tools {
namespace {

using ear::testing::Bytes;
using ear::testing::Frame;
using ear::testing::macA;
using ear::testing::macB;
using ear::testing::macBroadcast;

TEST(FrameObservation, TheSenderOfARPAndIPv4FramesOnly) {
  struct Case {
    std::string name;
    Bytes frame;
    std::optional<FrameObservation> seen;
  };
  const auto v4 = [](std::uint64_t mac, std::uint16_t segment, std::uint32_t ip) {
    return FrameObservation{ear::MAC(mac), {ear::SegmentID{segment}, ear::IPAddress::v4(ip)}};
  };
  // The ARP request has macB as its Ethernet source and macA as its sender, so reading the wrong
  // one fails. The tag 0x2064 has priority bits above a 12-bit VLAN ID, which leaves 0x064; the
  // inner tag 7 must not win.
  const std::vector<Case> cases = {
      {"ARP request: the sender fields, not the Ethernet source",
       Frame().ethernet(macBroadcast, macB, 0x0806).arp({.senderMAC = macA, .senderIP = 0x0A000005}).bytes(),
       v4(macA, 0, 0x0A000005)},
      {"ARP for another protocol", Frame().ethernet(macBroadcast, macA, 0x0806).arp({.protocolType = 0x0801}).bytes(),
       std::nullopt},
      {"IPv4: the Ethernet and IP sources", ear::testing::tcpFrame(60, macB, macA), v4(macA, 0, 0x0A000001)},
      {"tagged IPv4: the outer VLAN is the segment",
       Frame().ethernet(macB, macA, 0x8100).vlan(0x2064, 0x8100).vlan(7, 0x0800).ipv4().tcp().bytes(),
       v4(macA, 0x064, 0x0A000001)},
      {"IPv6 tells nothing here", Frame().ethernet(macB, macA, 0x86DD).ipv6().tcp().bytes(), std::nullopt},
      {"another EtherType", Frame().ethernet(macB, macA, 0x88B5).payload(46).bytes(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = ear::FrameDecoder::decode(c.frame);
    // A frame that fails to decode must not pass for one that tells nothing.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(observationFromFrame(*decoded), c.seen);
  }
}

}  // namespace
}  // namespace vek::tools
