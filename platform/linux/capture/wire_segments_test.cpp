/*
 * Checks that planSegments and segment turn one captured packet and its offload header into the
 * frames that go on the wire, and that the checksum routines agree with a plain one's-complement
 * sum. Most tests build a packet from a Shape with frameOf, describe it with offloadOf, plan it,
 * and join the headers and payload of the segments they ask for. Built frames carry zero
 * checksums, so whole-frame comparisons blank those fields with withoutChecksums, and
 * checksumsHold verifies them separately. The plan has to be tested before it is dereferenced, and
 * one scratch array for headers serves all segments of a plan, so a segment is joined before the
 * array is used again.
 */
#include "platform/linux/capture/wire_segments.h"

#include <gtest/gtest.h>

#include <vector>

#include "ear/testing/frames.h"

namespace vek::platform {
namespace {

using ear::testing::Bytes;
using ear::testing::Frame;
using ear::testing::macA;
using ear::testing::macB;

constexpr std::uint16_t ipv4 = 0x0800, ipv6 = 0x86DD;
constexpr std::uint16_t fin = 0x01, syn = 0x02, psh = 0x08, ack = 0x10, cwr = 0x80;

// Payload bytes that differ from one position to the next, so a slice taken from the
// wrong place shows.
Bytes pattern(std::size_t count, std::size_t from = 0) {
  Bytes bytes(count);
  // Steps by 7 modulo 256. Since 7 is odd, the values repeat only after 256 positions: position 0
  // gives 3, position 1 gives 10, and position 1000 gives 7003 mod 256 = 91.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((from + i) * 7 + 3);
  return bytes;
}

// The frame with its last bytes, its payload, replaced by `pattern(count, from)`.
Bytes withPattern(Bytes frame, std::size_t count, std::size_t from = 0) {
  const Bytes payload = pattern(count, from);
  // The payload has to be the tail of the frame, and `count` may not exceed the frame's size, or
  // the copy would start before the buffer.
  std::copy(payload.begin(), payload.end(), frame.end() - static_cast<std::ptrdiff_t>(count));
  return frame;
}

// What one frame of a transfer looks like: the headers a sender writes for the
// segment carrying payload[from, from + count).
struct Shape {
  bool ipv6 = false;
  bool tcp = true;
  std::uint16_t identification = 0x1234;
  std::uint32_t seq = 1000;
  std::uint16_t flags = ack;
};

Bytes frameOf(const Shape& shape, std::size_t from, std::size_t count) {
  Frame frame;
  frame.ethernet(macB, macA, shape.ipv6 ? ipv6 : ipv4);
  // The IP protocol numbers of TCP and UDP.
  const std::uint8_t proto = shape.tcp ? 6 : 17;
  if (shape.ipv6) {
    frame.ipv6({.nextHeader = proto});
  } else {
    frame.ipv4({.identification = shape.identification, .proto = proto});
  }
  if (shape.tcp) {
    // Eight 32-bit words make a 32-byte TCP header, 12 bytes of it options, so splitting has to
    // cope with a header longer than the minimum 20.
    frame.tcp({.dstPort = 502, .seq = shape.seq, .dataOffsetWords = 8, .flags = shape.flags});
  } else {
    frame.udp({.dstPort = 9600});
  }
  return withPattern(frame.payload(count).bytes(), count, from);
}

// The offload header the kernel gives such a frame: its checksum left to the hardware.
OffloadHeader offloadOf(const Shape& shape, std::uint8_t gsoType, std::uint16_t gsoSize) {
  // 14 bytes of Ethernet plus 20 of IPv4 or 40 of IPv6. With a 32-byte TCP header, all headers
  // take 66 bytes over IPv4; the checksum field lies 16 bytes into a TCP header and 6 into a UDP
  // one.
  const std::uint16_t transportAt = shape.ipv6 ? 54 : 34;
  return {.flags = OffloadHeader::needsChecksumFlag,
          .gsoType = gsoType,
          .headerLength = static_cast<std::uint16_t>(transportAt + (shape.tcp ? 32 : 8)),
          .gsoSize = gsoSize,
          .checksumStart = transportAt,
          .checksumOffset = static_cast<std::uint16_t>(shape.tcp ? 16 : 6)};
}

// Adds big-endian 16-bit words and folds the carries back in; an odd last byte counts as the high
// half of a word, so 01 02 03 gives 0x0102 + 0x0300 = 0x0402. Data that includes its own correct
// checksum sums to 0xFFFF.
std::uint32_t onesComplementSum(const Bytes& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
  }
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// Whether the frame's IPv4 header checksum (if any) and transport checksum hold.
bool checksumsHold(const Bytes& frame, const Shape& shape) {
  const std::size_t t = shape.ipv6 ? 54 : 34;
  if (!shape.ipv6 && onesComplementSum(Bytes(frame.begin() + 14, frame.begin() + 34)) != 0xFFFF) return false;
  // The source and destination addresses, which open the pseudo-header: 8 bytes from offset 26 for
  // IPv4, 32 bytes from offset 22 for IPv6.
  Bytes pseudo = shape.ipv6 ? Bytes(frame.begin() + 22, frame.begin() + 54) : Bytes(frame.begin() + 26, frame.begin() + 34);
  const std::size_t length = frame.size() - t;
  // The IPv6 pseudo-header layout serves IPv4 too: the sum does not depend on the order of the
  // 16-bit words, and the extra zero words add nothing.
  for (const int shift : {24, 16, 8, 0}) pseudo.push_back(static_cast<std::uint8_t>(length >> shift));
  pseudo.insert(pseudo.end(), {0, 0, 0, static_cast<std::uint8_t>(shape.tcp ? 6 : 17)});
  pseudo.insert(pseudo.end(), frame.begin() + static_cast<std::ptrdiff_t>(t), frame.end());
  return onesComplementSum(pseudo) == 0xFFFF;
}

// The frame with its checksum fields zeroed, as the builder writes them.
Bytes withoutChecksums(Bytes frame, const Shape& shape) {
  const std::size_t at = (shape.ipv6 ? 54u : 34u) + (shape.tcp ? 16u : 6u);
  // A frame cut off before the end of its transport checksum comes back unchanged, its IPv4
  // checksum included.
  if (frame.size() < at + 2) return frame;
  // The IPv4 header checksum, 10 bytes into the header that starts at 14.
  if (!shape.ipv6) frame.at(24) = frame.at(25) = 0;
  frame.at(at) = frame.at(at + 1) = 0;
  return frame;
}

Bytes joined(const WireSegment& segment) {
  Bytes bytes(segment.headers.begin(), segment.headers.end());
  bytes.insert(bytes.end(), segment.payload.begin(), segment.payload.end());
  return bytes;
}

TEST(WireSegments, SplitsAMergedPacketIntoTheFramesASenderWrites) {
  struct Case {
    const char* name;
    Shape merged;
    std::uint8_t gsoType;
    std::uint16_t gsoSize;
    std::size_t payload;
    // Flags of the first, middle and last segments.
    std::uint16_t firstFlags, middleFlags, lastFlags;
  };
  // CWR belongs on the first segment alone, PSH and FIN on the last alone. The sizes cover a short
  // last segment (2500 = 1000 + 1000 + 500), one of a single byte (2001) and exact multiples.
  const Case cases[] = {
      {"TCP over IPv4, the last segment short", {.flags = ack | psh | fin | cwr}, OffloadHeader::gsoTCPv4, 1000, 2500,
       ack | cwr, ack, ack | psh | fin},
      {"TCP over IPv4 with ECN", {.flags = ack | psh}, OffloadHeader::gsoTCPv4 | OffloadHeader::ecnFlag, 1000, 3000,
       ack, ack, ack | psh},
      {"TCP over IPv6", {.ipv6 = true, .flags = ack | psh}, OffloadHeader::gsoTCPv6, 1220, 4000, ack, ack, ack | psh},
      {"UDP over IPv4", {.tcp = false}, OffloadHeader::gsoUDP, 1000, 2001, 0, 0, 0},
      {"UDP over IPv6", {.ipv6 = true, .tcp = false}, OffloadHeader::gsoUDP, 1200, 2400, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes merged = frameOf(c.merged, 0, c.payload);
    const auto plan = planSegments(merged, static_cast<std::uint32_t>(merged.size()),
                                   offloadOf(c.merged, c.gsoType, c.gsoSize));
    ASSERT_TRUE(plan);
    // Rounded up: (2500 + 999) / 1000 = 3, and 4000 bytes at 1220 make 4 segments, the last of 340
    // bytes.
    const std::uint32_t count = static_cast<std::uint32_t>((c.payload + c.gsoSize - 1) / c.gsoSize);
    ASSERT_EQ(plan->count, count);

    std::array<std::uint8_t, maxSegmentHeaders> scratch;
    for (std::uint32_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const std::size_t from = std::size_t{i} * c.gsoSize;
      const std::size_t length = std::min<std::size_t>(c.gsoSize, c.payload - from);
      Shape expected = c.merged;
      // Each segment takes the next IPv4 identification, while the sequence number advances by
      // payload bytes: 1000, 2000, 3000 for segments of 1000. frameOf ignores the identification
      // for IPv6 and the sequence number for UDP.
      expected.identification = static_cast<std::uint16_t>(c.merged.identification + i);
      expected.seq = c.merged.seq + static_cast<std::uint32_t>(from);
      expected.flags = i == 0 ? c.firstFlags : i + 1 == count ? c.lastFlags : c.middleFlags;
      // Qualified because the variable being declared is already in scope here and hides the
      // function of the same name.
      const WireSegment segment = vek::platform::segment(merged, *plan, i, scratch);
      const Bytes frame = joined(segment);
      EXPECT_EQ(segment.wireLength, frame.size());
      // Comparing whole frames also covers the length fields, which have to describe this segment
      // and not the merged packet.
      EXPECT_EQ(withoutChecksums(frame, c.merged), frameOf(expected, from, length));
      EXPECT_TRUE(checksumsHold(frame, c.merged));
    }
  }
}

// With no merging the plan is a single segment, and the one change to the packet is its checksums.
TEST(WireSegments, FinishesTheChecksumOfAPacketNothingWasMergedInto) {
  const Shape shape{.flags = ack | psh | fin};
  const Bytes packet = frameOf(shape, 0, 333);
  const auto plan = planSegments(packet, static_cast<std::uint32_t>(packet.size()),
                                 offloadOf(shape, OffloadHeader::gsoNone, 0));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->count, 1u);
  std::array<std::uint8_t, maxSegmentHeaders> scratch;
  const Bytes frame = joined(segment(packet, *plan, 0, scratch));
  EXPECT_EQ(withoutChecksums(frame, shape), packet);
  EXPECT_TRUE(checksumsHold(frame, shape));
}

TEST(WireSegments, LeavesWhatWasNotCapturedAsItWas) {
  // Only the first 1100 bytes of a 3-segment packet were kept.
  const Shape shape;
  const Bytes merged = frameOf(shape, 0, 3000);
  const Bytes kept(merged.begin(), merged.begin() + 1100);
  // The length on the wire, 3066, is passed apart from the 1100 bytes kept; the count of 3 can
  // come only from the former.
  const auto plan = planSegments(kept, static_cast<std::uint32_t>(merged.size()),
                                 offloadOf(shape, OffloadHeader::gsoTCPv4, 1000));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->count, 3u);
  std::array<std::uint8_t, maxSegmentHeaders> scratch;
  const std::size_t headers = 66;
  const struct {
    std::uint32_t index;
    // Of the 1100 bytes kept, 66 are headers, leaving 1034 of payload: 1000 for the first segment,
    // 34 for the second and none for the third.
    std::size_t payloadKept;
  } cases[] = {{0, 1000}, {1, 1100 - headers - 1000}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const WireSegment wire = segment(kept, *plan, c.index, scratch);
    EXPECT_EQ(wire.wireLength, headers + 1000);
    EXPECT_EQ(wire.payload.size(), c.payloadKept);
    const Bytes frame = joined(wire);
    const bool whole = c.payloadKept == 1000;
    // Offset 50 is 34 + 16. A checksum cannot be computed over payload that is not there, so a cut
    // segment keeps the field of the merged packet.
    EXPECT_EQ(frame[50] == merged[50] && frame[51] == merged[51], !whole) << "the TCP checksum";
    if (whole) {
      EXPECT_TRUE(checksumsHold(frame, shape));
    }
  }
}

TEST(WireSegments, PlansNothingForFramesItCannotSplit) {
  const Shape tcp4, tcp6{.ipv6 = true};
  const Bytes frame4 = frameOf(tcp4, 0, 3000), frame6 = frameOf(tcp6, 0, 3000);
  const OffloadHeader merged4 = offloadOf(tcp4, OffloadHeader::gsoTCPv4, 1000);
  // Copies of a header that does fit frame4, each then spoiled in one field, so that this field
  // alone has to cause the refusal.
  OffloadHeader zeroSize = merged4, wrongStart = merged4, wrongOffset = merged4, ufo = merged4, sctp = merged4;
  zeroSize.gsoSize = 0;
  wrongStart.checksumStart = 38;
  wrongOffset.checksumOffset = 6;
  ufo.gsoType = OffloadHeader::gsoUDPFragments;
  sctp.gsoType = 0x10;
  const Bytes fragment =
      Frame().ethernet(macB, macA, ipv4).ipv4({.flags = 1}).tcp({.dataOffsetWords = 8}).payload(3000).bytes();
  const Bytes arp = Frame().ethernet(macB, macA, 0x0806).arp().bytes();
  const Bytes udp4 = frameOf({.tcp = false}, 0, 3000);

  struct Case {
    const char* name;
    Bytes bytes;
    OffloadHeader offload;
  };
  const Case cases[] = {
      {"nothing merged, checksum done", frame4, {}},
      {"an offload type not split here (UDP fragments)", frame4, ufo},
      {"an offload type the header does not name", frame4, sctp},
      {"a segment size of 0", frame4, zeroSize},
      {"TCP over IPv4 said of an IPv6 frame", frame6, merged4},
      {"TCP said of a UDP datagram", udp4, merged4},
      {"a checksum position elsewhere than the transport header", frame4, wrongStart},
      {"a checksum offset of another protocol", frame4, wrongOffset},
      {"an IPv4 fragment", fragment, merged4},
      {"not IP", arp, merged4},
      {"headers not captured whole", Bytes(frame4.begin(), frame4.begin() + 60), merged4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 3066 is the full length of frame4, 66 + 3000. In the last case 60 bytes are kept, fewer than
    // the 66 of headers.
    EXPECT_EQ(planSegments(c.bytes, 3066, c.offload), std::nullopt);
  }
}

TEST(Checksum, MatchesTheTextbookSumWhateverTheLengthAndStart) {
  // RFC 1071's example bytes, then lengths that exercise every tail of the wide loop.
  const Bytes example = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  // The words add up to 0x2DDF0, which folds to 0xDDF2; the finished checksum is its complement,
  // 0x220D.
  EXPECT_EQ(finishChecksum(checksumSum(example)), static_cast<std::uint16_t>(~0xDDF2 & 0xFFFF));
  // Length 0 is included: an empty sum is 0 and finishes as 0xFFFF.
  for (std::size_t length = 0; length < 40; ++length) {
    SCOPED_TRACE(length);
    const Bytes bytes = pattern(length, 100);
    EXPECT_EQ(finishChecksum(checksumSum(bytes)), static_cast<std::uint16_t>(~onesComplementSum(bytes) & 0xFFFF));
  }
}

}  // namespace
}  // namespace vek::platform
