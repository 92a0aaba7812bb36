#include "ear/decode/frame_decoder.h"

#include <algorithm>

#include "base/byte_cursor.h"

namespace vek::ear {

namespace {

using base::ByteCursor;
using base::Unexpected;
using Result = base::Expected<DecodedFrame, EarMalformed>;

constexpr std::size_t ethernetLength = 14;
constexpr std::size_t vlanTagLength = 4;
constexpr std::size_t arpFixedLength = 8;
constexpr std::size_t arpLength = 28;
constexpr std::size_t ipv4MinLength = 20;
constexpr std::size_t ipv6Length = 40;
constexpr std::size_t ipv6ExtMinLength = 8;
constexpr std::size_t tcpMinLength = 20;
constexpr std::size_t udpLength = 8;

Unexpected<EarMalformed> truncated(std::string_view layer, std::size_t need, std::size_t have) {
  return Unexpected(EarMalformed::truncated(layer, need, have));
}
Unexpected<EarMalformed> badField(std::string_view layer, std::string_view field, std::int64_t value) {
  return Unexpected(EarMalformed::badField(layer, field, value));
}
Unexpected<EarMalformed> tooDeep(std::string_view layer, std::size_t limit) {
  return Unexpected(EarMalformed::tooDeep(layer, limit));
}

IPv6Address ipv6At(const ByteCursor& bytes, std::size_t at) { return {bytes.be64(at), bytes.be64(at + 8)}; }

// The transport header at `t` of a datagram that ends (as captured) at `end`. Fills
// `frame.transport` and `frame.payloadRange`.
base::Expected<bool, EarMalformed> decodeTransport(const ByteCursor& bytes, std::uint8_t proto, std::size_t t,
                                                   std::size_t end, DecodedFrame& frame) {
  if (proto == EarIPProto::tcp) {
    if (t + tcpMinLength > end) return truncated("tcp", t + tcpMinLength, end);
    const std::uint8_t offsetByte = bytes.u8(t + 12);
    const std::size_t dataOffset = static_cast<std::size_t>(offsetByte >> 4) * 4;
    if (dataOffset < tcpMinLength) return badField("tcp", "dataOffset", static_cast<std::int64_t>(dataOffset));
    if (t + dataOffset > end) return truncated("tcp", t + dataOffset, end);
    frame.transport = TCPHeader{
        .srcPort = bytes.be16(t),
        .dstPort = bytes.be16(t + 2),
        .seq = bytes.be32(t + 4),
        .ack = bytes.be32(t + 8),
        .headerLength = dataOffset,
        .flags = static_cast<std::uint16_t>((offsetByte & 0x01U) << 8 | bytes.u8(t + 13)),
        .window = bytes.be16(t + 14),
    };
    frame.payloadRange = {t + dataOffset, end};
    return true;
  }
  if (proto == EarIPProto::udp) {
    if (t + udpLength > end) return truncated("udp", t + udpLength, end);
    const std::size_t length = bytes.be16(t + 4);
    if (length < udpLength) return badField("udp", "length", static_cast<std::int64_t>(length));
    frame.transport = UDPHeader{.srcPort = bytes.be16(t), .dstPort = bytes.be16(t + 2), .length = length};
    // A UDP length past the datagram is not an error: the payload stops at the datagram.
    frame.payloadRange = {t + udpLength, std::min(end, t + length)};
    return true;
  }
  frame.transport = OtherTransport{proto};
  frame.payloadRange = {t, end};
  return true;
}

Result decodeARP(const ByteCursor& bytes, DecodedFrame frame) {
  const std::size_t pos = frame.ethernet.payloadOffset;
  const std::size_t len = bytes.size();
  if (pos + arpFixedLength > len) return truncated("arp", pos + arpFixedLength, len);
  if (const auto hlen = bytes.u8(pos + 4); hlen != 6) return badField("arp", "hlen", hlen);
  if (const auto plen = bytes.u8(pos + 5); plen != 4) return badField("arp", "plen", plen);
  if (pos + arpLength > len) return truncated("arp", pos + arpLength, len);
  frame.network = ARPPacket{
      .hardwareType = bytes.be16(pos),
      .protocolType = bytes.be16(pos + 2),
      .opcode = bytes.be16(pos + 6),
      .senderMAC = MAC(bytes.be48(pos + 8)),
      .senderIP = bytes.be32(pos + 14),
      .targetMAC = MAC(bytes.be48(pos + 18)),
      .targetIP = bytes.be32(pos + 24),
  };
  frame.payloadRange = {len, len};
  return frame;
}

Result decodeIPv4(const ByteCursor& bytes, DecodedFrame frame) {
  const std::size_t pos = frame.ethernet.payloadOffset;
  const std::size_t len = bytes.size();
  if (pos + ipv4MinLength > len) return truncated("ipv4", pos + ipv4MinLength, len);
  const std::uint8_t first = bytes.u8(pos);
  if (const int version = first >> 4; version != 4) return badField("ipv4", "version", version);
  const std::size_t ihl = std::size_t{first & 0x0FU} * 4;
  if (ihl < ipv4MinLength) return badField("ipv4", "ihl", static_cast<std::int64_t>(ihl));
  if (pos + ihl > len) return truncated("ipv4", pos + ihl, len);
  const std::size_t totalLength = bytes.be16(pos + 2);
  if (totalLength < ihl) return badField("ipv4", "totalLength", static_cast<std::int64_t>(totalLength));

  frame.truncatedByCapture = len < pos + totalLength;
  // Ethernet padding after the datagram is never payload.
  const std::size_t end = std::min(len, pos + totalLength);
  const std::uint8_t flagsByte = bytes.u8(pos + 6);
  const IPv4Header header{
      .headerLength = ihl,
      .totalLength = totalLength,
      .identification = bytes.be16(pos + 4),
      .dontFragment = (flagsByte & 0x40U) != 0,
      .moreFragments = (flagsByte & 0x20U) != 0,
      .fragmentOffset = static_cast<std::uint16_t>((flagsByte & 0x1FU) << 8 | bytes.u8(pos + 7)),
      .ttl = bytes.u8(pos + 8),
      .proto = bytes.u8(pos + 9),
      .src = bytes.be32(pos + 12),
      .dst = bytes.be32(pos + 16),
  };
  frame.network = header;
  const std::size_t t = pos + ihl;
  if (header.fragmentOffset != 0) {
    frame.transport = FragmentTransport{header.proto};
    frame.payloadRange = {t, end};
    return frame;
  }
  if (auto transport = decodeTransport(bytes, header.proto, t, end, frame); !transport) {
    return Unexpected(std::move(transport).error());
  }
  return frame;
}

constexpr bool isIPv6ExtensionHeader(std::uint8_t h) {
  return h == EarIPProto::hopByHop || h == EarIPProto::routing || h == EarIPProto::fragment ||
         h == EarIPProto::destOpts;
}

Result decodeIPv6(const ByteCursor& bytes, DecodedFrame frame) {
  const std::size_t pos = frame.ethernet.payloadOffset;
  const std::size_t len = bytes.size();
  if (pos + ipv6Length > len) return truncated("ipv6", pos + ipv6Length, len);
  const std::uint8_t byte0 = bytes.u8(pos);
  if (const int version = byte0 >> 4; version != 6) return badField("ipv6", "version", version);
  const std::uint8_t byte1 = bytes.u8(pos + 1);
  IPv6Header header{
      .trafficClass = static_cast<std::uint8_t>((byte0 & 0x0FU) << 4 | byte1 >> 4),
      .flowLabel = (std::uint32_t{byte1} & 0x0FU) << 16 | bytes.be16(pos + 2),
      .payloadLength = bytes.be16(pos + 4),
      .nextHeader = bytes.u8(pos + 6),
      .hopLimit = bytes.u8(pos + 7),
      .src = ipv6At(bytes, pos + 8),
      .dst = ipv6At(bytes, pos + 24),
  };
  std::size_t off = pos + ipv6Length;
  const std::size_t declaredEnd = off + header.payloadLength;
  const std::size_t end = std::min(len, declaredEnd);
  frame.truncatedByCapture = len < declaredEnd;

  std::uint8_t h = header.nextHeader;
  for (std::size_t count = 0; isIPv6ExtensionHeader(h); ++count) {
    // A ninth extension header is refused before its bounds are looked at.
    if (count >= earMaxIPv6ExtHeaders) return tooDeep("ipv6-ext", earMaxIPv6ExtHeaders);
    if (off + ipv6ExtMinLength > end) return truncated("ipv6-ext", off + ipv6ExtMinLength, end);
    const std::uint8_t next = bytes.u8(off);
    if (h == EarIPProto::fragment) {
      const std::uint16_t offsetAndFlags = bytes.be16(off + 2);
      header.fragmentOffset = static_cast<std::uint16_t>(offsetAndFlags >> 3);
      header.moreFragments = (offsetAndFlags & 0x01U) != 0;
      off += ipv6ExtMinLength;
    } else {
      off += (std::size_t{bytes.u8(off + 1)} + 1) * 8;
      if (off > end) return truncated("ipv6-ext", off, end);
    }
    h = next;
  }
  header.upperProtocol = h;
  frame.network = header;
  if (header.fragmentOffset.value_or(0) != 0) {
    frame.transport = FragmentTransport{h};
    frame.payloadRange = {off, end};
    return frame;
  }
  if (auto transport = decodeTransport(bytes, h, off, end, frame); !transport) {
    return Unexpected(std::move(transport).error());
  }
  return frame;
}

}  // namespace

namespace FrameDecoder {

base::Expected<EthernetHeader, EarMalformed> decodeEthernet(std::span<const std::uint8_t> frame) {
  const ByteCursor bytes(frame);
  const std::size_t len = bytes.size();
  if (len < ethernetLength) return truncated("ethernet", ethernetLength, len);
  EthernetHeader header{.dst = MAC(bytes.be48(0)), .src = MAC(bytes.be48(6))};
  std::uint16_t type = bytes.be16(12);
  std::size_t offset = ethernetLength;
  // Only 0x8100 is a tag here; service tags and other tag types end the walk.
  while (type == EarEtherType::vlan) {
    if (header.vlanIDs.full()) return tooDeep("vlan", earMaxVLANTags);
    if (offset + vlanTagLength > len) return truncated("vlan", offset + vlanTagLength, len);
    header.vlanIDs.push_back(static_cast<std::uint16_t>(bytes.be16(offset) & 0x0FFFU));
    type = bytes.be16(offset + 2);
    offset += vlanTagLength;
  }
  header.etherType = type;
  header.payloadOffset = offset;
  return header;
}

base::Expected<DecodedFrame, EarMalformed> decode(std::span<const std::uint8_t> frame) {
  auto ethernet = decodeEthernet(frame);
  if (!ethernet) return Unexpected(std::move(ethernet).error());
  const ByteCursor bytes(frame);
  DecodedFrame decoded{.ethernet = *ethernet, .network = OtherNetwork{ethernet->etherType}};
  switch (ethernet->etherType) {
    case EarEtherType::ipv4:
      return decodeIPv4(bytes, std::move(decoded));
    case EarEtherType::ipv6:
      return decodeIPv6(bytes, std::move(decoded));
    case EarEtherType::arp:
      return decodeARP(bytes, std::move(decoded));
    default:
      decoded.payloadRange = {ethernet->payloadOffset, bytes.size()};
      return decoded;
  }
}

}  // namespace FrameDecoder

}  // namespace vek::ear
