#include "ear/decode/frame_decoder.h"

#include <algorithm>

#include "base/byte_cursor.h"

namespace vek::ear {

namespace {

using base::ByteCursor;
// Every step fills the frame in place and gives nothing, or the failure.
using Failure = std::optional<EarMalformed>;

constexpr std::size_t ethernetLength = 14;
constexpr std::size_t vlanTagLength = 4;
constexpr std::size_t arpFixedLength = 8;
constexpr std::size_t arpLength = 28;
constexpr std::size_t ipv4MinLength = 20;
constexpr std::size_t ipv6Length = 40;
constexpr std::size_t ipv6ExtMinLength = 8;
constexpr std::size_t tcpMinLength = 20;
constexpr std::size_t udpLength = 8;

// Each header is read through one window of its fixed part: one bounds check per
// header rather than one per field, on the path every captured frame takes.
Failure decodeEthernetInto(const ByteCursor& bytes, EthernetHeader& header) {
  const std::size_t len = bytes.size();
  const auto fixed = bytes.window<ethernetLength>(0);
  if (!fixed) return EarMalformed::truncated("ethernet", ethernetLength, len);
  header.dst = MAC(fixed->be48<0>());
  header.src = MAC(fixed->be48<6>());
  std::uint16_t type = fixed->be16<12>();
  std::size_t offset = ethernetLength;
  // Only 0x8100 is a tag here; service tags and other tag types end the walk.
  while (type == EarEtherType::vlan) {
    if (header.vlanIDs.full()) return EarMalformed::tooDeep("vlan", earMaxVLANTags);
    const auto tag = bytes.window<vlanTagLength>(offset);
    if (!tag) return EarMalformed::truncated("vlan", offset + vlanTagLength, len);
    header.vlanIDs.push_back(static_cast<std::uint16_t>(tag->be16<0>() & 0x0FFFU));
    type = tag->be16<2>();
    offset += vlanTagLength;
  }
  header.etherType = type;
  header.payloadOffset = static_cast<std::uint16_t>(offset);  // at most 14 + 4 x 4
  return std::nullopt;
}

// The transport header at `t` of a datagram whose captured bytes are `datagram`: its
// windows end where the datagram ends, so a header past it does not fit. Inlined into
// both callers: the call and the cursor it takes by reference cost more than the decode.
[[gnu::always_inline]] inline Failure decodeTransport(const ByteCursor& datagram, std::uint8_t proto, std::size_t t,
                                                      DecodedFrame& frame) {
  const std::size_t end = datagram.size();
  if (proto == EarIPProto::tcp) {
    const auto header = datagram.window<tcpMinLength>(t);
    if (!header) return EarMalformed::truncated("tcp", t + tcpMinLength, end);
    const std::uint8_t offsetByte = header->u8<12>();
    const auto dataOffset = static_cast<std::uint16_t>((offsetByte >> 4) * 4);
    if (dataOffset < tcpMinLength) {
      return EarMalformed::badField("tcp", "dataOffset", static_cast<std::int64_t>(dataOffset));
    }
    if (t + dataOffset > end) return EarMalformed::truncated("tcp", t + dataOffset, end);
    frame.transport.emplace(TCPHeader{
        .srcPort = header->be16<0>(),
        .dstPort = header->be16<2>(),
        .seq = header->be32<4>(),
        .ack = header->be32<8>(),
        .headerLength = dataOffset,
        .flags = static_cast<std::uint16_t>((offsetByte & 0x01U) << 8 | header->u8<13>()),
        .window = header->be16<14>(),
    });
    frame.payloadRange = {t + dataOffset, end};
    return std::nullopt;
  }
  if (proto == EarIPProto::udp) {
    const auto header = datagram.window<udpLength>(t);
    if (!header) return EarMalformed::truncated("udp", t + udpLength, end);
    const std::uint16_t length = header->be16<4>();
    if (length < udpLength) return EarMalformed::badField("udp", "length", static_cast<std::int64_t>(length));
    frame.transport.emplace(UDPHeader{.srcPort = header->be16<0>(), .dstPort = header->be16<2>(), .length = length});
    // A UDP length past the datagram is not an error: the payload stops at the datagram.
    frame.payloadRange = {t + udpLength, std::min(end, t + length)};
    return std::nullopt;
  }
  frame.transport.emplace(OtherTransport{proto});
  frame.payloadRange = {t, end};
  return std::nullopt;
}

Failure decodeARP(const ByteCursor& bytes, DecodedFrame& frame) {
  const std::size_t pos = frame.ethernet.payloadOffset;
  const std::size_t len = bytes.size();
  const auto fixed = bytes.window<arpFixedLength>(pos);
  if (!fixed) return EarMalformed::truncated("arp", pos + arpFixedLength, len);
  if (const auto hlen = fixed->u8<4>(); hlen != 6) return EarMalformed::badField("arp", "hlen", hlen);
  if (const auto plen = fixed->u8<5>(); plen != 4) return EarMalformed::badField("arp", "plen", plen);
  const auto packet = bytes.window<arpLength>(pos);
  if (!packet) return EarMalformed::truncated("arp", pos + arpLength, len);
  frame.network.emplace<ARPPacket>(ARPPacket{
      .hardwareType = packet->be16<0>(),
      .protocolType = packet->be16<2>(),
      .opcode = packet->be16<6>(),
      .senderMAC = MAC(packet->be48<8>()),
      .senderIP = packet->be32<14>(),
      .targetMAC = MAC(packet->be48<18>()),
      .targetIP = packet->be32<24>(),
  });
  frame.payloadRange = {len, len};
  return std::nullopt;
}

Failure decodeIPv4(const ByteCursor& bytes, DecodedFrame& frame) {
  const std::size_t pos = frame.ethernet.payloadOffset;
  const std::size_t len = bytes.size();
  const auto fixed = bytes.window<ipv4MinLength>(pos);
  if (!fixed) return EarMalformed::truncated("ipv4", pos + ipv4MinLength, len);
  const std::uint8_t first = fixed->u8<0>();
  if (const int version = first >> 4; version != 4) return EarMalformed::badField("ipv4", "version", version);
  const auto ihl = static_cast<std::uint16_t>((first & 0x0FU) * 4);
  if (ihl < ipv4MinLength) return EarMalformed::badField("ipv4", "ihl", static_cast<std::int64_t>(ihl));
  if (pos + ihl > len) return EarMalformed::truncated("ipv4", pos + ihl, len);
  const std::uint16_t totalLength = fixed->be16<2>();
  if (totalLength < ihl) return EarMalformed::badField("ipv4", "totalLength", static_cast<std::int64_t>(totalLength));

  frame.truncatedByCapture = len < pos + totalLength;
  // Ethernet padding after the datagram is never payload.
  const std::size_t end = std::min(len, pos + totalLength);
  const std::uint8_t flagsByte = fixed->u8<6>();
  const auto& header = frame.network.emplace<IPv4Header>(IPv4Header{
      .headerLength = ihl,
      .totalLength = totalLength,
      .identification = fixed->be16<4>(),
      .dontFragment = (flagsByte & 0x40U) != 0,
      .moreFragments = (flagsByte & 0x20U) != 0,
      .fragmentOffset = static_cast<std::uint16_t>((flagsByte & 0x1FU) << 8 | fixed->u8<7>()),
      .ttl = fixed->u8<8>(),
      .proto = fixed->u8<9>(),
      .src = fixed->be32<12>(),
      .dst = fixed->be32<16>(),
  });
  const std::size_t t = pos + ihl;
  if (header.fragmentOffset != 0) {
    frame.transport.emplace(FragmentTransport{header.proto});
    frame.payloadRange = {t, end};
    return std::nullopt;
  }
  return decodeTransport(bytes.first(end), header.proto, t, frame);
}

constexpr bool isIPv6ExtensionHeader(std::uint8_t h) {
  return h == EarIPProto::hopByHop || h == EarIPProto::routing || h == EarIPProto::fragment ||
         h == EarIPProto::destOpts;
}

Failure decodeIPv6(const ByteCursor& bytes, DecodedFrame& frame) {
  const std::size_t pos = frame.ethernet.payloadOffset;
  const std::size_t len = bytes.size();
  const auto fixed = bytes.window<ipv6Length>(pos);
  if (!fixed) return EarMalformed::truncated("ipv6", pos + ipv6Length, len);
  const std::uint8_t byte0 = fixed->u8<0>();
  if (const int version = byte0 >> 4; version != 6) return EarMalformed::badField("ipv6", "version", version);
  const std::uint8_t byte1 = fixed->u8<1>();
  auto& header = frame.network.emplace<IPv6Header>(IPv6Header{
      .trafficClass = static_cast<std::uint8_t>((byte0 & 0x0FU) << 4 | byte1 >> 4),
      .flowLabel = (std::uint32_t{byte1} & 0x0FU) << 16 | fixed->be16<2>(),
      .payloadLength = fixed->be16<4>(),
      .nextHeader = fixed->u8<6>(),
      .hopLimit = fixed->u8<7>(),
      .src = {fixed->be64<8>(), fixed->be64<16>()},
      .dst = {fixed->be64<24>(), fixed->be64<32>()},
  });
  std::size_t off = pos + ipv6Length;
  const std::size_t declaredEnd = off + header.payloadLength;
  const std::size_t end = std::min(len, declaredEnd);
  frame.truncatedByCapture = len < declaredEnd;
  const ByteCursor datagram = bytes.first(end);

  std::uint8_t h = header.nextHeader;
  for (std::size_t count = 0; isIPv6ExtensionHeader(h); ++count) {
    // A ninth extension header is refused before its bounds are looked at.
    if (count >= earMaxIPv6ExtHeaders) return EarMalformed::tooDeep("ipv6-ext", earMaxIPv6ExtHeaders);
    const auto extension = datagram.window<ipv6ExtMinLength>(off);
    if (!extension) return EarMalformed::truncated("ipv6-ext", off + ipv6ExtMinLength, end);
    const std::uint8_t next = extension->u8<0>();
    if (h == EarIPProto::fragment) {
      const std::uint16_t offsetAndFlags = extension->be16<2>();
      header.fragmentOffset = static_cast<std::uint16_t>(offsetAndFlags >> 3);
      header.moreFragments = (offsetAndFlags & 0x01U) != 0;
      off += ipv6ExtMinLength;
    } else {
      off += (std::size_t{extension->u8<1>()} + 1) * 8;
      if (off > end) return EarMalformed::truncated("ipv6-ext", off, end);
    }
    h = next;
  }
  header.upperProtocol = h;
  if (header.fragmentOffset.value_or(0) != 0) {
    frame.transport.emplace(FragmentTransport{h});
    frame.payloadRange = {off, end};
    return std::nullopt;
  }
  return decodeTransport(datagram, h, off, frame);
}

}  // namespace

namespace FrameDecoder {

base::Expected<EthernetHeader, EarMalformed> decodeEthernet(std::span<const std::uint8_t> frame) {
  EthernetHeader header;
  if (auto failure = decodeEthernetInto(ByteCursor(frame), header)) return base::Unexpected(std::move(*failure));
  return header;
}

std::optional<EarMalformed> decodeInto(std::span<const std::uint8_t> frame, DecodedFrame& out) {
  const ByteCursor bytes(frame);
  // Only what a decode may leave unset is reset: building a whole fresh frame here
  // costs more than the decode itself.
  out.ethernet.vlanIDs.clear();
  out.transport.reset();
  out.truncatedByCapture = false;
  if (auto failure = decodeEthernetInto(bytes, out.ethernet)) return failure;
  switch (out.ethernet.etherType) {
    case EarEtherType::ipv4:
      return decodeIPv4(bytes, out);
    case EarEtherType::ipv6:
      return decodeIPv6(bytes, out);
    case EarEtherType::arp:
      return decodeARP(bytes, out);
    default:
      out.network.emplace<OtherNetwork>(OtherNetwork{out.ethernet.etherType});
      out.payloadRange = {out.ethernet.payloadOffset, bytes.size()};
      return std::nullopt;
  }
}

base::Expected<DecodedFrame, EarMalformed> decode(std::span<const std::uint8_t> frame) {
  DecodedFrame decoded;
  if (auto failure = decodeInto(frame, decoded)) return base::Unexpected(std::move(*failure));
  return decoded;
}

}  // namespace FrameDecoder

}  // namespace vek::ear
