/*
 * Compares the exact text of the JSON lines, so a renamed key, a changed number form or a changed
 * key order fails here. Frames are put together with the Frame builder and decoded by the real
 * FrameDecoder before they are printed; malformed results and counters are made by hand instead,
 * which needs no broken frame or running capture. The keys come out in alphabetical order,
 * whatever order the code lists them in.
 */
#include "tools/decode/frame_json.h"

#include <gtest/gtest.h>

#include "ear/decode/frame_decoder.h"
#include "ear/testing/frames.h"

namespace vek::tools {
namespace {

using namespace vek::ear;
using ear::testing::Frame;

TEST(FrameJSON, DecodedRecordLine) {
  const auto bytes = Frame()
                         .ethernet(0x001A2B3C4D5E, 0x3C22FB123456, 0x8100)
                         .vlan(0x0064, 0x0800)
                         .ipv4({.proto = 6, .src = 0xC0A80A05, .dst = 0xC0A80A0A})
                         .tcp({.srcPort = 50000, .dstPort = 502, .seq = 7, .flags = 0x102})
                         .bytes();
  // 58 bytes are 14 of Ethernet, 4 of VLAN tag, 20 of IPv4 and 20 of TCP. The Ethernet payload
  // thus starts at 18, and payloadRange is the empty [58,58]. The etherType expected is 2048, the
  // 0x0800 inside the tag and not the outer 0x8100.
  const BPFRecordView record{.seconds = 1714564800, .microseconds = 42, .captureLength = 58, .originalLength = 58, .frame = bytes};
  const auto frame = FrameDecoder::decode(bytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(base::writeJSON(decodedRecordJSON(record, *frame)),
            R"({"caplen":58,"frame":{"eth":{"dst":"00:1a:2b:3c:4d:5e","etherType":2048,"payloadOffset":18,)"
            R"("src":"3c:22:fb:12:34:56","vlanIDs":[100]},"net":{"dontFragment":true,"dst":"192.168.10.10",)"
            R"("fragmentOffset":0,"headerLength":20,"identification":4660,"kind":"ipv4","moreFragments":false,)"
            R"("proto":6,"src":"192.168.10.5","totalLength":40,"ttl":64},"payloadRange":[58,58],)"
            R"("transport":{"ack":0,"dstPort":502,"flags":258,"headerLength":20,"kind":"tcp","seq":7,)"
            R"("srcPort":50000,"window":65535},"truncatedByCapture":false},"len":58,"ts":1714564800.000042})");
}

TEST(FrameJSON, IPv6AndTransportKinds) {
  const auto bytes = Frame().ethernet(0x333300000001, 0x001A2B3C4D5E, 0x86DD).ipv6({.nextHeader = 44}).ipv6Fragment(17, 3, false).payload(8).bytes();
  // 70 bytes are 14 + 40 + 8 for the fragment header + 8 of payload, and payloadLength counts the
  // last two, 16. At offset 3 the fragment does not hold the start of the UDP datagram, so no
  // ports can be read and transport has the kind fragment.
  const BPFRecordView record{.captureLength = 70, .originalLength = 70, .frame = bytes};
  const auto frame = FrameDecoder::decode(bytes);
  ASSERT_TRUE(frame);
  const auto json = decodedRecordJSON(record, *frame);
  EXPECT_EQ(base::writeJSON(json["frame"]["net"]),
            R"({"dst":"fe80::2","flowLabel":0,"fragmentOffset":3,"hopLimit":64,"kind":"ipv6","moreFragments":false,)"
            R"("nextHeader":44,"payloadLength":16,"src":"fe80::1","trafficClass":0,"upperProtocol":17})");
  EXPECT_EQ(base::writeJSON(json["frame"]["transport"]), R"({"kind":"fragment","proto":17})");

  const auto arp = Frame().ethernet(0xFFFFFFFFFFFF, 0x001A2B3C4D5E, 0x0806).arp().bytes();
  const auto arpJSON = decodedRecordJSON(BPFRecordView{.frame = arp}, *FrameDecoder::decode(arp));
  EXPECT_TRUE(arpJSON["frame"]["transport"].is_null());
  EXPECT_EQ(arpJSON["frame"]["net"]["senderIP"], "10.0.0.1");
}

TEST(FrameJSON, UndecodableRecordLines) {
  // The frame is left empty: the line is made from the lengths and the error given, without
  // decoding.
  const BPFRecordView record{.seconds = 5, .microseconds = 0, .captureLength = 3, .originalLength = 60};
  struct Case {
    EarMalformed malformed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {EarMalformed::truncated("tcp", 74, 54), R"({"case":"truncated","have":54,"layer":"tcp","need":74})"},
      {EarMalformed::badField("ipv4", "ihl", 16), R"({"case":"badField","field":"ihl","layer":"ipv4","value":16})"},
      {EarMalformed::tooDeep("vlan", 4), R"({"case":"tooDeep","layer":"vlan","limit":4})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::writeJSON(undecodableRecordJSON(record, c.malformed)),
              R"({"caplen":3,"len":60,"malformed":)" + c.text + R"(,"ts":5.0})");
  }
}

TEST(FrameJSON, TimestampsKeepTheirMicroseconds) {
  // Microseconds count forwards from the second, so -1 and 250000 mean -0.75. Trailing zeros go,
  // but a whole number keeps its .0.
  const std::vector<std::tuple<std::int32_t, std::int32_t, std::string>> cases = {
      {1714564800, 123456, "1714564800.123456"},
      {1714564800, 999999, "1714564800.999999"},
      {1, 500000, "1.5"},
      {-1, 250000, "-0.75"},
      {0, 0, "0.0"},
  };
  for (const auto& [seconds, micros, text] : cases) {
    // The tooDeep error is there just to get a line; the case looks at ts alone.
    const BPFRecordView record{.seconds = seconds, .microseconds = micros};
    EXPECT_EQ(base::writeJSON(undecodableRecordJSON(record, EarMalformed::tooDeep("vlan", 4))["ts"]), text);
  }
}

TEST(FrameJSON, SummaryLine) {
  RelayFramePump pump;
  pump.buffers = 2;
  pump.frames = 10;
  pump.undecodableFrames = 1;
  pump.level.sawThirdPartyUnicast = true;
  EXPECT_EQ(base::writeJSON(summaryJSON(pump)),
            R"({"summary":{"buffers":2,"frames":10,"fullEar":true,"malformedBuffers":0,"undecodableFrames":1}})");
}

}  // namespace
}  // namespace vek::tools
