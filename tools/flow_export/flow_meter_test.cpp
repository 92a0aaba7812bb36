/*
 * Feeds the meter frames with chosen capture times and checks which records end, when and why. The
 * time-outs are tested through a table of packet times for a single flow, followed by one
 * expire(). The other tests look at what a record keeps from its first frame, at the flow that
 * gives way in a full cache, and at frames that are not counted.
 */
#include "tools/flow_export/flow_meter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ear/decode/frame_decoder.h"
#include "ear/testing/frames.h"

namespace vek::tools {
namespace {

using ear::testing::Frame;

ear::FlowTime at(double seconds) {
  return ear::FlowTime(std::chrono::duration_cast<ear::FlowTime::duration>(std::chrono::duration<double>(seconds)));
}

// Frames differ in flow only by source port; the hardware address and the VLAN tag vary without
// starting another flow. A tagged frame carries EtherType 0x8100 outside and the IPv4 type 0x0800
// inside the tag.
ear::DecodedFrame tcp(std::uint16_t srcPort, std::uint64_t srcMAC = ear::testing::macA,
                      std::optional<std::uint16_t> vlan = std::nullopt) {
  Frame frame;
  if (vlan) {
    frame.ethernet(ear::testing::macB, srcMAC, 0x8100).vlan(*vlan, 0x0800);
  } else {
    frame.ethernet(ear::testing::macB, srcMAC, 0x0800);
  }
  auto decoded = ear::FrameDecoder::decode(frame.ipv4().tcp({.srcPort = srcPort}).bytes());
  EXPECT_TRUE(decoded.has_value());
  return *decoded;
}

// The part of a record that the table compares, with its times as plain seconds.
struct Ended {
  double start;
  double end;
  std::uint64_t packets;
  FlowEndReason reason;
  friend bool operator==(const Ended&, const Ended&) = default;
};

Ended summary(const MeteredFlow& flow) {
  const auto seconds = [](ear::FlowTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  return {seconds(flow.start), seconds(flow.end), flow.packets, flow.endReason};
}

TEST(FlowMeter, EndsARecordAtItsTimeOutsAndCountsAfreshAfter) {
  struct Case {
    std::string name;
    std::vector<double> packets;  // capture times of one flow's packets
    double now;                   // then expire at this time
    std::vector<Ended> ended;     // in order: by observe, then by expire
  };
  // The idle limit must be passed, while the active one need only be reached. In the long flow the
  // packet at 60 s closes the six packets from 0 to 50 s and opens a record only 11 s old at 71 s,
  // so expire() adds nothing. In "expire: idle" the last packet is at 1 s, and 16.5 s is 15.5 s
  // later.
  const std::vector<Case> cases = {
      {"within both time-outs", {0, 10, 20}, 30, {}},
      {"idle past 15 s: the next packet starts a new record",
       {0, 1, 20},
       21,
       {{0, 1, 2, FlowEndReason::idleTimeout}}},
      {"idle exactly 15 s: same record", {0, 15}, 16, {}},
      {"active 60 s: a long flow is cut into deltas",
       {0, 10, 20, 30, 40, 50, 60, 70},
       71,
       {{0, 50, 6, FlowEndReason::activeTimeout}}},
      {"expire: idle", {0, 1}, 16.5, {{0, 1, 2, FlowEndReason::idleTimeout}}},
      {"expire: active", {0, 10, 20, 30, 40, 50}, 60, {{0, 50, 6, FlowEndReason::activeTimeout}}},
      {"times that step back stay within the record", {10, 9, 11}, 12, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowMeter meter({.activeTimeout = 60, .idleTimeout = 15});
    std::vector<Ended> ended;
    for (const double t : c.packets) {
      if (auto flow = meter.observe(tcp(1000), 100, at(t))) ended.push_back(summary(*flow));
    }
    // Appended after the records from observe(), so the expected list also fixes which of the two
    // calls ended a record.
    for (const auto& flow : meter.expire(at(c.now))) ended.push_back(summary(flow));
    EXPECT_EQ(ended, c.ended);
  }
}

TEST(FlowMeter, KeepsTheFirstFramesHardwareAddressesAndVLAN) {
  FlowMeter meter({});
  (void)meter.observe(tcp(1000, ear::testing::macA, 0x2007), 100, at(0));
  (void)meter.observe(tcp(1000, 0x02'00'00'00'00'99), 60, at(1));
  // The second frame came from another hardware address and without a tag, yet a single record is
  // expected: neither is part of the flow key.
  const auto flows = meter.drain();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].srcMAC, ear::MAC(ear::testing::macA));
  EXPECT_EQ(flows[0].dstMAC, ear::MAC(ear::testing::macB));
  // The tag 0x2007 holds priority 1 in its top three bits and id 7 in its low twelve.
  EXPECT_EQ(flows[0].vlanID, 7);  // the tag's priority bits are not the id
  EXPECT_EQ(flows[0].packets, 2u);
  EXPECT_EQ(flows[0].bytes, 160u);
  EXPECT_EQ(flows[0].endReason, FlowEndReason::forcedEnd);
  EXPECT_EQ(meter.count(), 0u);
}

TEST(FlowMeter, AFullCacheEndsTheLeastRecentlyActiveFlow) {
  FlowMeter meter({.maxFlows = 2});
  (void)meter.observe(tcp(1), 60, at(0));
  (void)meter.observe(tcp(2), 60, at(1));
  (void)meter.observe(tcp(1), 60, at(2));  // flow 2 is now the least recently active
  // The third flow needs room in a cache of two. All times lie within 3 s, so no time-out can be
  // what ends flow 2.
  const auto pushed = meter.observe(tcp(3), 60, at(3));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->key.srcPort, 2);
  EXPECT_EQ(pushed->endReason, FlowEndReason::lackOfResources);
  // Flow 3 has taken the place of flow 2.
  EXPECT_EQ(meter.count(), 2u);
}

TEST(FlowMeter, FramesWithoutIPCountNowhere) {
  FlowMeter meter({});
  const auto arp = ear::FrameDecoder::decode(
      Frame().ethernet(ear::testing::macBroadcast, ear::testing::macA, 0x0806).arp().bytes());
  // The frame must decode, so that the empty result below comes from the meter and not from a
  // broken frame.
  ASSERT_TRUE(arp.has_value());
  EXPECT_FALSE(meter.observe(*arp, 42, at(0)));
  EXPECT_EQ(meter.count(), 0u);
}

}  // namespace
}  // namespace vek::tools
