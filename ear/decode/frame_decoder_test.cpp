/*
 * Checks the decoder against small frames put together layer by layer, some refused and some
 * accepted. The refusal tests run tables of named frames through decode and compare the whole
 * error. The other tests look at the decoded headers and at payloadRange, whose ends are offsets
 * from the start of the frame, not from a header. Most sums begin alike: 14 bytes of Ethernet,
 * then 20 of plain IPv4 or 40 of IPv6, which puts an untagged transport header at 34 or 54. The
 * tests share no mutable state, so their order does not matter.
 */
#include "ear/decode/frame_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ear/testing/frames.h"

namespace vek::ear {
namespace {

using testing::Bytes;
using testing::Frame;
using testing::macA;
using testing::macB;

// The type is given by the test and not taken from what is appended later, so a frame can announce
// one layer and carry too few bytes of it, or something else.
Frame eth(std::uint16_t type) { return Frame().ethernet(macB, macA, type); }

// One row of a refusal table. The expected error is compared with the defaulted ==, so its kind,
// its texts and its numbers must all match.
struct MalformedCase {
  std::string name;
  Bytes frame;
  EarMalformed expected;
};

// In a Truncated row, the first number is the offset the header had to reach, counted from the
// start of the frame. The second is the limit it was checked against: the captured size for the
// network headers, but the end of the datagram for extension and transport headers, which may come
// sooner.
TEST(FrameDecoder, RefusesEachMalformationWithItsLayerAndField) {
  // Two rows worked through. IPv4 options: 15 words are 60 bytes, so the header ends at 14 + 60 =
  // 74, past the 60 bytes kept. TCP options: a total length of 44 ends the datagram at 14 + 44 =
  // 58, while a data offset of 8 words from 34 reaches 66. BadField rows give the lengths in
  // bytes, so 4 words appear as 16.
  const std::vector<MalformedCase> cases = {
      {"13-byte frame", Bytes(13, 0), EarMalformed::truncated("ethernet", 14, 13)},
      {"fifth 0x8100 tag",
       eth(0x8100).vlan(1, 0x8100).vlan(2, 0x8100).vlan(3, 0x8100).vlan(4, 0x8100).payload(4).bytes(),
       EarMalformed::tooDeep("vlan", 4)},
      {"tag without its 4 bytes", eth(0x8100).raw({0, 1, 0x08}).bytes(), EarMalformed::truncated("vlan", 18, 17)},
      {"arp under 8 bytes", eth(0x0806).payload(7).bytes(), EarMalformed::truncated("arp", 22, 21)},
      {"arp hlen 8", eth(0x0806).arp({.hlen = 8}).bytes(), EarMalformed::badField("arp", "hlen", 8)},
      {"arp plen 16", eth(0x0806).arp({.plen = 16}).bytes(), EarMalformed::badField("arp", "plen", 16)},
      {"arp of 27 bytes", [] { auto b = eth(0x0806).arp().bytes(); b.pop_back(); return b; }(),
       EarMalformed::truncated("arp", 42, 41)},
      {"ipv4 under 20 bytes", eth(0x0800).payload(19).bytes(), EarMalformed::truncated("ipv4", 34, 33)},
      {"ipv4 version 6", eth(0x0800).ipv4({.version = 6}).bytes(), EarMalformed::badField("ipv4", "version", 6)},
      {"ipv4 ihl 16", eth(0x0800).ipv4({.ihlWords = 4}).payload(20).bytes(), EarMalformed::badField("ipv4", "ihl", 16)},
      {"ipv4 options past the capture", [] { auto b = eth(0x0800).ipv4({.ihlWords = 15}).bytes(); b.resize(60); return b; }(),
       EarMalformed::truncated("ipv4", 74, 60)},
      {"ipv4 total length below ihl", eth(0x0800).ipv4({.ihlWords = 6, .totalLength = 20}).tcp().bytes(),
       EarMalformed::badField("ipv4", "totalLength", 20)},
      {"ipv6 under 40 bytes", eth(0x86DD).payload(39).bytes(), EarMalformed::truncated("ipv6", 54, 53)},
      {"ipv6 version 4", eth(0x86DD).ipv6({.version = 4}).tcp().bytes(), EarMalformed::badField("ipv6", "version", 4)},
      {"ninth extension header", [] {
         Frame f = eth(0x86DD).ipv6({.nextHeader = 60});
         // These eight use up the limit and each names another 60, so the walk meets the ninth
         // with count at 8 and refuses it, although its bytes are present.
         for (int i = 0; i < 8; ++i) f.ipv6Extension(60);
         return f.ipv6Extension(6).tcp().bytes();
       }(),
       EarMalformed::tooDeep("ipv6-ext", 8)},
      {"extension header past the payload length", eth(0x86DD).ipv6({.payloadLength = 7, .nextHeader = 0}).ipv6Extension(6).tcp().bytes(),
       EarMalformed::truncated("ipv6-ext", 62, 61)},
      {"extension length runs past the datagram", eth(0x86DD).ipv6({.nextHeader = 43}).ipv6Extension(6, 3).bytes(),
       // 32 bytes of routing header declared, 32 present: fits; then TCP is missing.
       EarMalformed::truncated("tcp", 106, 86)},
      {"extension length past the end", [] {
         // The length byte 3 means (3 + 1) * 8 = 32 bytes, so the extension header runs from 54 to
         // 86 and is the last thing in the frame.
         auto b = eth(0x86DD).ipv6({.nextHeader = 43}).ipv6Extension(6, 3).bytes();
         // Dropping one byte leaves 85. The first 8 bytes of the extension header still fit, so it
         // is the check of its full length that refuses the frame.
         b.resize(b.size() - 1);
         // Bytes 18 and 19 are the IPv6 payload length, at offset 4 of a header that starts at 14.
         // With 31 there, the declared end is 54 + 31 = 85, the same as the captured end.
         b[18] = 0;  // payload length now 31: the header's 32 bytes run past it
         b[19] = 31;
         return b;
       }(),
       EarMalformed::truncated("ipv6-ext", 86, 85)},
      {"ipv6 payload length 0 then tcp", eth(0x86DD).ipv6({.payloadLength = 0}).tcp().bytes(),
       EarMalformed::truncated("tcp", 74, 54)},
      {"tcp data offset 16", eth(0x0800).ipv4().tcp({.dataOffsetWords = 4}).bytes(),
       EarMalformed::badField("tcp", "dataOffset", 16)},
      {"tcp options past the datagram", eth(0x0800).ipv4({.totalLength = 44}).tcp({.dataOffsetWords = 8}).bytes(),
       EarMalformed::truncated("tcp", 66, 58)},
      {"tcp header past the capture", [] { auto b = eth(0x0800).ipv4().tcp().bytes(); b.resize(50); return b; }(),
       EarMalformed::truncated("tcp", 54, 50)},
      {"udp header past the datagram", eth(0x0800).ipv4({.totalLength = 27, .proto = 17}).udp().bytes(),
       EarMalformed::truncated("udp", 42, 41)},
      {"udp length 4", eth(0x0800).ipv4({.proto = 17}).udp({.length = 4}).bytes(), EarMalformed::badField("udp", "length", 4)},
  };
  for (const auto& c : cases) {
    // The rows share one loop, so the name in the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    const auto result = FrameDecoder::decode(c.frame);
    // An ASSERT leaves the whole test, so rows after a frame that decodes by mistake are not run.
    // It has to come first, because error() is only meaningful on a failure.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

// Several of these frames break more than one rule, and the expected error shows which check comes
// first. Reordering the checks in the decoder can therefore fail here while the single-fault table
// above still passes.
TEST(FrameDecoder, ChecksRunInTheOrderOfTheFailureTable) {
  // Version is checked before ihl, ihl before the options' bounds, hlen before plen
  // and before the 28-byte bound, the tag limit before the tag's bytes.
  const std::vector<MalformedCase> cases = {
      {"ipv4 0x65", [] { auto b = eth(0x0800).ipv4().tcp().bytes(); b[14] = 0x65; return b; }(),
       EarMalformed::badField("ipv4", "version", 6)},
      {"ipv4 0x44", [] { auto b = eth(0x0800).ipv4().tcp().bytes(); b[14] = 0x44; return b; }(),
       EarMalformed::badField("ipv4", "ihl", 16)},
      {"arp hlen and plen both wrong, 8 bytes only", [] {
         auto b = eth(0x0806).arp({.hlen = 8, .plen = 16}).bytes();
         // 22 bytes are the Ethernet header and the 8 fixed bytes of ARP, just enough to read hlen
         // and plen. If the 28-byte bound were checked first, the result would be a truncation at
         // 42 against 22.
         b.resize(22);
         return b;
       }(),
       EarMalformed::badField("arp", "hlen", 8)},
      {"fifth tag with no bytes after it", eth(0x8100).vlan(1, 0x8100).vlan(2, 0x8100).vlan(3, 0x8100).vlan(4, 0x8100).bytes(),
       EarMalformed::tooDeep("vlan", 4)},
      {"udp length checked after its header's bounds", eth(0x0800).ipv4({.totalLength = 24, .proto = 17}).udp({.length = 4}).bytes(),
       EarMalformed::truncated("udp", 42, 38)},
  };
  // In the last two rows the order decides between two errors. After four tags the offset is 30
  // and the frame ends there, so checking bytes first would report a truncated tag. The UDP header
  // needs 42 but the datagram ends at 38, so its length of 4 is never looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = FrameDecoder::decode(c.frame);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST(FrameDecoder, DecodesTCPOverIPv4WithEveryField) {
  // The values differ from field to field, so that a read at the wrong offset or in the wrong byte
  // order shows up. The IPv4 flags value 0x2 is the don't-fragment bit, which the decoder tests as
  // 0x40 in the header's seventh byte.
  const Bytes frame = eth(0x0800)
                          .ipv4({.identification = 0xBEEF, .flags = 0x2, .ttl = 17, .proto = 6, .src = 0xC0A80101, .dst = 0xC0A80102})
                          .tcp({.srcPort = 50000, .dstPort = 502, .seq = 0x01020304, .ack = 0x05060708, .dataOffsetWords = 6,
                                .flags = 0x112, .window = 4096})
                          .payload(10)
                          .bytes();
  const auto result = FrameDecoder::decode(frame);
  ASSERT_TRUE(result.has_value());
  const DecodedFrame& f = *result;
  EXPECT_EQ(f.ethernet, (EthernetHeader{.dst = MAC(macB), .src = MAC(macA), .etherType = 0x0800, .vlanIDs = {}, .payloadOffset = 14}));
  // The total length is 20 + 24 + 10 = 54: IPv4 header, TCP header with one word of options, and
  // payload.
  EXPECT_EQ(std::get<IPv4Header>(f.network),
            (IPv4Header{.headerLength = 20, .totalLength = 54, .identification = 0xBEEF, .dontFragment = true,
                        .moreFragments = false, .fragmentOffset = 0, .ttl = 17, .proto = 6, .src = 0xC0A80101,
                        .dst = 0xC0A80102}));
  // The transport is an optional around a variant, hence the dereference first. std::get throws if
  // the variant holds another header, which fails the test.
  const auto& tcp = std::get<TCPHeader>(*f.transport);
  // Flags 0x112 span two bytes: the 0x100 comes from the lowest bit of the data offset byte, and
  // 0x12 is SYN (0x02) with ACK (0x10). A decoder that read only the flags byte would give 0x12.
  EXPECT_EQ(tcp, (TCPHeader{.srcPort = 50000, .dstPort = 502, .seq = 0x01020304, .ack = 0x05060708, .headerLength = 24,
                            .flags = 0x112, .window = 4096}));
  EXPECT_TRUE(tcp.syn());
  EXPECT_TRUE(tcp.ackFlag());
  EXPECT_FALSE(tcp.rst());
  // TCP starts at 34 and its 24 bytes end at 58; the datagram ends at 14 + 54 = 68.
  EXPECT_EQ(f.payloadRange, (ByteRange{58, 68}));
  EXPECT_FALSE(f.truncatedByCapture);
  EXPECT_EQ(f.srcIP(), IPAddress::v4(0xC0A80101));
  EXPECT_EQ(f.dstIP(), IPAddress::v4(0xC0A80102));
  EXPECT_EQ(f.ipProtocol(), 6);
  EXPECT_EQ(f.ports(), (PortPair{50000, 502}));
}

TEST(FrameDecoder, KeepsPaddingAndCaptureCutsOutOfThePayload) {
  {
    SCOPED_TRACE("60-byte frame with a 40-byte datagram: 6 bytes of padding are not payload");
    // The datagram ends at 14 + 40 = 54, which is also where the TCP header ends. The range is
    // empty but still placed at 54, not at the end of the frame.
    const Bytes frame = eth(0x0800).ipv4({.totalLength = 40}).tcp().payload(6, 0).bytes();
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payloadRange, (ByteRange{54, 54}));
    EXPECT_FALSE(f->truncatedByCapture);
  }
  {
    SCOPED_TRACE("1024 captured bytes of a 1500-byte frame");
    Bytes frame = testing::tcpFrame(1500);
    // Only the capture is cut; the IPv4 total length still declares the full datagram. That
    // difference sets truncatedByCapture, and the payload ends at the last captured byte.
    frame.resize(1024);
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payloadRange, (ByteRange{54, 1024}));
    EXPECT_TRUE(f->truncatedByCapture);
  }
  {
    SCOPED_TRACE("UDP length past the datagram: the payload stops at the datagram");
    // UDP starts at 34 and claims to reach 134, but the IPv4 length ends the datagram at 54, and
    // the smaller end wins. The header keeps the claimed 100 unchanged.
    const Bytes frame = eth(0x0800).ipv4({.totalLength = 40, .proto = 17}).udp({.length = 100}).payload(12).bytes();
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(std::get<UDPHeader>(*f->transport).length, 100U);
    EXPECT_EQ(f->payloadRange, (ByteRange{42, 54}));
  }
  {
    SCOPED_TRACE("UDP length shorter than the datagram: the payload stops at the UDP length");
    // The UDP length counts its own 8-byte header, so 10 leaves 2 bytes of payload, 42 to 44. The
    // 10 bytes after them lie inside the datagram but are left out.
    const Bytes frame = eth(0x0800).ipv4({.proto = 17}).udp({.length = 10}).payload(12).bytes();
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payloadRange, (ByteRange{42, 44}));
    EXPECT_EQ(f->ports(), (PortPair{49152, 53}));
  }
}

TEST(FrameDecoder, FollowsVLANTagsOf8100Only) {
  {
    SCOPED_TRACE("four tags");
    // Four tags are the most the list holds. The first value, 0xE064, has its top bits set, and
    // masking with 0x0FFF must leave 0x064, which is 100; 0x0FFF itself passes whole.
    const Bytes frame =
        eth(0x8100).vlan(0xE064, 0x8100).vlan(2, 0x8100).vlan(0x0FFF, 0x8100).vlan(4, 0x0800).ipv4().tcp().bytes();
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->ethernet.vlanIDs, (base::InlineVector<std::uint16_t, 4>{100, 2, 0x0FFF, 4}));
    // 14 bytes of Ethernet and four tags of 4 bytes each.
    EXPECT_EQ(f->ethernet.payloadOffset, 30U);
    EXPECT_EQ(f->ethernet.etherType, 0x0800);
    EXPECT_TRUE(std::holds_alternative<TCPHeader>(*f->transport));
  }
  {
    SCOPED_TRACE("a service tag is just another EtherType");
    // The tag walk never starts, so the four tag bytes and the IPv4 datagram behind them are all
    // payload, from 14 to the end of the frame.
    const Bytes frame = eth(0x88A8).vlan(5, 0x0800).ipv4().tcp().bytes();
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->network, EarNetworkLayer(OtherNetwork{0x88A8}));
    EXPECT_FALSE(f->transport.has_value());
    EXPECT_EQ(f->payloadRange, (ByteRange{14, frame.size()}));
    EXPECT_TRUE(f->ethernet.vlanIDs.empty());
  }
  {
    SCOPED_TRACE("decodeEthernet alone stops at the EtherType");
    // No ARP bytes follow the tag, yet this succeeds, as nothing past the Ethernet header is read.
    // The result holds values rather than views, so it may outlive the temporary frame.
    const auto h = FrameDecoder::decodeEthernet(eth(0x8100).vlan(7, 0x0806).bytes());
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->etherType, 0x0806);
    EXPECT_EQ(h->payloadOffset, 18U);
  }
}

TEST(FrameDecoder, DecodesARP) {
  // 14 + 28 + 18 = 60 bytes. The 18 bytes after the packet are padding.
  const Bytes frame = Frame()
                          .ethernet(testing::macBroadcast, macA, 0x0806)
                          .arp({.opcode = 2, .senderMAC = 0x001A2B3C4D5E, .senderIP = 0xC0A80001, .targetMAC = macB,
                                .targetIP = 0xC0A80002})
                          .payload(18, 0)
                          .bytes();
  const auto f = FrameDecoder::decode(frame);
  ASSERT_TRUE(f.has_value());
  const auto& arp = std::get<ARPPacket>(f->network);
  EXPECT_EQ(arp, (ARPPacket{.hardwareType = 1, .protocolType = 0x0800, .opcode = 2, .senderMAC = MAC(0x001A2B3C4D5E),
                            .senderIP = 0xC0A80001, .targetMAC = MAC(macB), .targetIP = 0xC0A80002}));
  EXPECT_TRUE(arp.isReply());
  EXPECT_FALSE(f->transport.has_value());
  // ARP has no payload, so the range is empty and sits at the end of the frame, after the padding.
  EXPECT_EQ(f->payloadRange, (ByteRange{60, 60}));
  // The addresses inside an ARP packet are not offered as the frame's IP addresses; they are read
  // from the packet itself.
  EXPECT_FALSE(f->srcIP().has_value());
  EXPECT_FALSE(f->ipProtocol().has_value());
  EXPECT_FALSE(f->ports().has_value());
}

TEST(FrameDecoder, TellsFragmentsFromFirstFragments) {
  {
    SCOPED_TRACE("IPv4 offset 185: a fragment, offset kept in units of 8");
    // Offset 185 stands for byte 185 * 8 = 1480 of the original datagram. Any offset but 0 makes
    // the decoder stop before the transport step, since these bytes continue a payload and would
    // be misread as ports.
    const Bytes frame = eth(0x0800).ipv4({.flags = 0, .fragmentOffset = 185, .proto = 6}).payload(30).bytes();
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(std::get<IPv4Header>(f->network).fragmentOffset, 185);
    EXPECT_TRUE(std::get<IPv4Header>(f->network).isFragment());
    EXPECT_EQ(*f->transport, EarTransportLayer(FragmentTransport{6}));
    EXPECT_FALSE(f->ports().has_value());
    EXPECT_EQ(f->payloadRange, (ByteRange{34, 64}));
  }
  {
    SCOPED_TRACE("IPv4 first fragment: decoded like a whole datagram");
    // The flags value 0x1 is the more-fragments bit. With offset 0 the transport header is
    // present, so the frame gets its ports as usual.
    const Bytes frame = eth(0x0800).ipv4({.flags = 0x1, .proto = 17}).udp().payload(8).bytes();
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(std::get<IPv4Header>(f->network).moreFragments);
    EXPECT_TRUE(std::holds_alternative<UDPHeader>(*f->transport));
  }
  {
    SCOPED_TRACE("IPv6 fragment header offset 0, M set, then UDP");
    const Bytes frame = eth(0x86DD).ipv6({.nextHeader = 44}).ipv6Fragment(17, 0, true).udp().payload(4).bytes();
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    const auto& v6 = std::get<IPv6Header>(f->network);
    // An offset of 0 is not the same as none: it records that a fragment header was met, where
    // nullopt means there was none.
    EXPECT_EQ(v6.fragmentOffset, std::optional<std::uint16_t>(0));
    EXPECT_TRUE(v6.moreFragments);
    // upperProtocol is where the walk over the extension headers ended, while nextHeader keeps
    // what the fixed header said, here 44 for the fragment header.
    EXPECT_EQ(v6.upperProtocol, 17);
    EXPECT_EQ(v6.nextHeader, 44);
    EXPECT_TRUE(std::holds_alternative<UDPHeader>(*f->transport));
  }
  {
    SCOPED_TRACE("IPv6 non-first fragment");
    const Bytes frame = eth(0x86DD).ipv6({.nextHeader = 44}).ipv6Fragment(6, 100, false).payload(16).bytes();
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(std::get<IPv6Header>(f->network).fragmentOffset, std::optional<std::uint16_t>(100));
    EXPECT_EQ(*f->transport, EarTransportLayer(FragmentTransport{6}));
    // The payload starts after the fragment header, at 54 + 8 = 62, and its 16 bytes end at 78.
    EXPECT_EQ(f->payloadRange, (ByteRange{62, 78}));
  }
}

TEST(FrameDecoder, WalksIPv6ExtensionHeaders) {
  {
    SCOPED_TRACE("eight destination-options headers then TCP");
    // Traffic class and flow label share a byte: the header begins 0x6A 0xBA 0xBC 0xDE, so 0xAB
    // and 0xABCDE are each put together from two pieces.
    Frame b = eth(0x86DD).ipv6({.trafficClass = 0xAB, .flowLabel = 0xABCDE, .nextHeader = 60, .hopLimit = 9,
                                .srcHi = 0x20010DB800000000, .srcLo = 1, .dstHi = 0xFF02000000000000, .dstLo = 0xFB});
    // Seven headers of (1 + 1) * 8 = 16 bytes, then one of 8, make exactly the eight that are
    // allowed. The mixed sizes show that the walk steps by each header's own length.
    for (int i = 0; i < 7; ++i) b.ipv6Extension(60, 1);
    const Bytes frame = b.ipv6Extension(6).tcp({.dstPort = 22}).payload(3).bytes();
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    const auto& v6 = std::get<IPv6Header>(f->network);
    EXPECT_EQ(v6, (IPv6Header{.trafficClass = 0xAB, .flowLabel = 0xABCDE, .payloadLength = 7 * 16 + 8 + 20 + 3,
                              .nextHeader = 60, .hopLimit = 9, .src = {0x20010DB800000000, 1},
                              .dst = {0xFF02000000000000, 0xFB}, .upperProtocol = 6, .fragmentOffset = std::nullopt,
                              .moreFragments = false}));
    EXPECT_EQ(f->ports(), (PortPair{49152, 22}));
    EXPECT_EQ(f->payloadRange, (ByteRange{frame.size() - 3, frame.size()}));
    EXPECT_EQ(f->srcIP(), IPAddress::v6({0x20010DB800000000, 1}));
    EXPECT_EQ(f->ipProtocol(), 6);
  }
  {
    SCOPED_TRACE("ICMPv6, no-next-header and ESP end the walk as other");
    // 51 is the authentication header. The walk does not step over it, nor over ESP (50), so both
    // are reported by number, with their own header counted in the payload.
    for (const std::uint8_t h : std::vector<std::uint8_t>{58, 59, 50, 51}) {
      const Bytes frame = eth(0x86DD).ipv6({.nextHeader = 0}).ipv6Extension(h).payload(8).bytes();
      const auto f = FrameDecoder::decode(frame);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(*f->transport, EarTransportLayer(OtherTransport{h}));
      EXPECT_EQ(f->payloadRange, (ByteRange{62, 70}));
    }
  }
  {
    SCOPED_TRACE("declared payload past the capture");
    Bytes frame = eth(0x86DD).ipv6({.nextHeader = 17}).udp().payload(100).bytes();
    // The headers end at 62 and fit within 80 bytes, so the frame is accepted and flagged, with
    // only 18 of the 100 payload bytes in the range.
    frame.resize(80);
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->truncatedByCapture);
    EXPECT_EQ(f->payloadRange, (ByteRange{62, 80}));
  }
}

TEST(FrameDecoder, OtherEtherTypesAndProtocolsCarryTheirNumbers) {
  {
    const Bytes frame = eth(0x88CC).payload(20).bytes();  // LLDP
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->network, EarNetworkLayer(OtherNetwork{0x88CC}));
    // Without a known network layer there is no declared length to go by, so padding would count
    // as payload here.
    EXPECT_EQ(f->payloadRange, (ByteRange{14, 34}));
    EXPECT_FALSE(f->srcIP().has_value());
  }
  {
    const Bytes frame = eth(0x0800).ipv4({.proto = 1}).payload(8).bytes();  // ICMP
    const auto f = FrameDecoder::decode(frame);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f->transport, EarTransportLayer(OtherTransport{1}));
    // The ICMP header is not decoded and belongs to the payload, which starts right after IPv4 at
    // 34.
    EXPECT_EQ(f->payloadRange, (ByteRange{34, 42}));
    EXPECT_FALSE(f->ports().has_value());
  }
}

}  // namespace
}  // namespace vek::ear
