// The steps of FrameDecoder::decodeOrBlank, inline so that the pump's walk over a
// buffer compiles into one loop with them. Not for other callers: frame_decoder.h
// is the decoder's interface, and includes this file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "base/byte_cursor.h"
#include "base/expected.h"
#include "ear/decode/decoded_frame.h"
#include "ear/decode/ear_malformed.h"
#include "ear/decode/frame_decoder.h"

namespace vek::ear {

namespace frame_decoder_detail {

using base::ByteCursor;
using Failure = std::optional<EarMalformed>;

inline constexpr std::size_t ethernetLength = 14;
inline constexpr std::size_t vlanTagLength = 4;
inline constexpr std::size_t arpFixedLength = 8;
inline constexpr std::size_t arpLength = 28;
inline constexpr std::size_t ipv4MinLength = 20;
inline constexpr std::size_t ipv6Length = 40;
inline constexpr std::size_t ipv6ExtMinLength = 8;
inline constexpr std::size_t tcpMinLength = 20;
inline constexpr std::size_t udpLength = 8;

// Each step returns the whole frame, built where its caller's initialisation puts
// it: every field is written once, from registers, with no blank frame before it.
// A failing step records why and gives a blank frame instead, out of line.
[[gnu::cold]] DecodedFrame refuse(Failure& failure, const EarMalformed& why);

// Each header is read through one window of its fixed part: one bounds check per
// header rather than one per field, on the path every captured frame takes.
inline Failure decodeEthernetInto(const ByteCursor& bytes, EthernetHeader& header) {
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
// windows end where the datagram ends, so a header past it does not fit. `network`
// makes the network header as the frame is built, after every check: fields read
// sooner would be held across the checks, more than the registers hold.
template <typename MakeNetwork>
[[gnu::always_inline]] inline DecodedFrame decodeTransport(const ByteCursor& datagram, std::uint8_t proto, std::size_t t,
                                                           const EthernetHeader& ethernet, const MakeNetwork& network,
                                                           bool truncated, Failure& failure) {
  const std::size_t end = datagram.size();
  if (proto == EarIPProto::tcp) {
    const auto header = datagram.window<tcpMinLength>(t);
    if (!header) return refuse(failure, EarMalformed::truncated("tcp", t + tcpMinLength, end));
    // The flags are made as soon as their byte is read, and kept in full-width
    // registers: a byte the compiler spills and reloads wider stalls the load.
    const std::uint32_t offsetByte = header->u8<12>();
    const auto flags = static_cast<std::uint16_t>((offsetByte & 0x01U) << 8 | header->u8<13>());
    const auto dataOffset = static_cast<std::uint16_t>((offsetByte >> 4) * 4);
    if (dataOffset < tcpMinLength) {
      return refuse(failure, EarMalformed::badField("tcp", "dataOffset", static_cast<std::int64_t>(dataOffset)));
    }
    if (t + dataOffset > end) return refuse(failure, EarMalformed::truncated("tcp", t + dataOffset, end));
    return DecodedFrame{.ethernet = ethernet,
                        .network = network(),
                        .transport = TCPHeader{
                            .srcPort = header->be16<0>(),
                            .dstPort = header->be16<2>(),
                            .seq = header->be32<4>(),
                            .ack = header->be32<8>(),
                            .headerLength = dataOffset,
                            .flags = flags,
                            .window = header->be16<14>(),
                        },
                        .truncatedByCapture = truncated,
                        .payloadRange = {t + dataOffset, end}};
  }
  if (proto == EarIPProto::udp) {
    const auto header = datagram.window<udpLength>(t);
    if (!header) return refuse(failure, EarMalformed::truncated("udp", t + udpLength, end));
    const std::uint16_t length = header->be16<4>();
    if (length < udpLength) {
      return refuse(failure, EarMalformed::badField("udp", "length", static_cast<std::int64_t>(length)));
    }
    // A UDP length past the datagram is not an error: the payload stops at the datagram.
    return DecodedFrame{.ethernet = ethernet,
                        .network = network(),
                        .transport = UDPHeader{.srcPort = header->be16<0>(), .dstPort = header->be16<2>(), .length = length},
                        .truncatedByCapture = truncated,
                        .payloadRange = {t + udpLength, std::min(end, t + length)}};
  }
  return DecodedFrame{.ethernet = ethernet,
                      .network = network(),
                      .transport = OtherTransport{proto},
                      .truncatedByCapture = truncated,
                      .payloadRange = {t, end}};
}

[[gnu::always_inline]] inline DecodedFrame decodeARP(const ByteCursor& bytes, const EthernetHeader& ethernet, Failure& failure) {
  const std::size_t pos = ethernet.payloadOffset;
  const std::size_t len = bytes.size();
  const auto fixed = bytes.window<arpFixedLength>(pos);
  if (!fixed) return refuse(failure, EarMalformed::truncated("arp", pos + arpFixedLength, len));
  if (const auto hlen = fixed->u8<4>(); hlen != 6) return refuse(failure, EarMalformed::badField("arp", "hlen", hlen));
  if (const auto plen = fixed->u8<5>(); plen != 4) return refuse(failure, EarMalformed::badField("arp", "plen", plen));
  const auto packet = bytes.window<arpLength>(pos);
  if (!packet) return refuse(failure, EarMalformed::truncated("arp", pos + arpLength, len));
  return DecodedFrame{.ethernet = ethernet,
                      .network = ARPPacket{
                          .hardwareType = packet->be16<0>(),
                          .protocolType = packet->be16<2>(),
                          .opcode = packet->be16<6>(),
                          .senderMAC = MAC(packet->be48<8>()),
                          .senderIP = packet->be32<14>(),
                          .targetMAC = MAC(packet->be48<18>()),
                          .targetIP = packet->be32<24>(),
                      },
                      .payloadRange = {len, len}};
}

[[gnu::always_inline]] inline DecodedFrame decodeIPv4(const ByteCursor& bytes, const EthernetHeader& ethernet,
                                                      Failure& failure) {
  const std::size_t pos = ethernet.payloadOffset;
  const std::size_t len = bytes.size();
  const auto fixed = bytes.window<ipv4MinLength>(pos);
  if (!fixed) return refuse(failure, EarMalformed::truncated("ipv4", pos + ipv4MinLength, len));
  const std::uint8_t first = fixed->u8<0>();
  if (const int version = first >> 4; version != 4) return refuse(failure, EarMalformed::badField("ipv4", "version", version));
  const auto ihl = static_cast<std::uint16_t>((first & 0x0FU) * 4);
  if (ihl < ipv4MinLength) return refuse(failure, EarMalformed::badField("ipv4", "ihl", static_cast<std::int64_t>(ihl)));
  if (pos + ihl > len) return refuse(failure, EarMalformed::truncated("ipv4", pos + ihl, len));
  const std::uint16_t totalLength = fixed->be16<2>();
  if (totalLength < ihl) {
    return refuse(failure, EarMalformed::badField("ipv4", "totalLength", static_cast<std::int64_t>(totalLength)));
  }

  const bool truncated = len < pos + totalLength;
  // Ethernet padding after the datagram is never payload.
  const std::size_t end = std::min(len, pos + totalLength);
  const std::uint8_t flagsByte = fixed->u8<6>();
  const auto fragmentOffset = static_cast<std::uint16_t>((flagsByte & 0x1FU) << 8 | fixed->u8<7>());
  const std::uint8_t proto = fixed->u8<9>();
  const auto header = [&] {
    return IPv4Header{
        .headerLength = ihl,
        .totalLength = totalLength,
        .identification = fixed->be16<4>(),
        .dontFragment = (flagsByte & 0x40U) != 0,
        .moreFragments = (flagsByte & 0x20U) != 0,
        .fragmentOffset = fragmentOffset,
        .ttl = fixed->u8<8>(),
        .proto = proto,
        .src = fixed->be32<12>(),
        .dst = fixed->be32<16>(),
    };
  };
  const std::size_t t = pos + ihl;
  if (fragmentOffset != 0) {
    return DecodedFrame{.ethernet = ethernet,
                        .network = header(),
                        .transport = FragmentTransport{proto},
                        .truncatedByCapture = truncated,
                        .payloadRange = {t, end}};
  }
  return decodeTransport(bytes.first(end), proto, t, ethernet, header, truncated, failure);
}

inline constexpr bool isIPv6ExtensionHeader(std::uint8_t h) {
  return h == EarIPProto::hopByHop || h == EarIPProto::routing || h == EarIPProto::fragment ||
         h == EarIPProto::destOpts;
}

[[gnu::always_inline]] inline DecodedFrame decodeIPv6(const ByteCursor& bytes, const EthernetHeader& ethernet, Failure& failure) {
  const std::size_t pos = ethernet.payloadOffset;
  const std::size_t len = bytes.size();
  const auto fixed = bytes.window<ipv6Length>(pos);
  if (!fixed) return refuse(failure, EarMalformed::truncated("ipv6", pos + ipv6Length, len));
  const std::uint8_t byte0 = fixed->u8<0>();
  if (const int version = byte0 >> 4; version != 6) return refuse(failure, EarMalformed::badField("ipv6", "version", version));
  const std::uint8_t byte1 = fixed->u8<1>();
  IPv6Header header{
      .trafficClass = static_cast<std::uint8_t>((byte0 & 0x0FU) << 4 | byte1 >> 4),
      .flowLabel = (std::uint32_t{byte1} & 0x0FU) << 16 | fixed->be16<2>(),
      .payloadLength = fixed->be16<4>(),
      .nextHeader = fixed->u8<6>(),
      .hopLimit = fixed->u8<7>(),
      .src = {fixed->be64<8>(), fixed->be64<16>()},
      .dst = {fixed->be64<24>(), fixed->be64<32>()},
  };
  std::size_t off = pos + ipv6Length;
  const std::size_t declaredEnd = off + header.payloadLength;
  const std::size_t end = std::min(len, declaredEnd);
  const bool truncated = len < declaredEnd;
  const ByteCursor datagram = bytes.first(end);

  std::uint8_t h = header.nextHeader;
  for (std::size_t count = 0; isIPv6ExtensionHeader(h); ++count) {
    // A ninth extension header is refused before its bounds are looked at.
    if (count >= earMaxIPv6ExtHeaders) return refuse(failure, EarMalformed::tooDeep("ipv6-ext", earMaxIPv6ExtHeaders));
    const auto extension = datagram.window<ipv6ExtMinLength>(off);
    if (!extension) return refuse(failure, EarMalformed::truncated("ipv6-ext", off + ipv6ExtMinLength, end));
    const std::uint8_t next = extension->u8<0>();
    if (h == EarIPProto::fragment) {
      const std::uint16_t offsetAndFlags = extension->be16<2>();
      header.fragmentOffset = static_cast<std::uint16_t>(offsetAndFlags >> 3);
      header.moreFragments = (offsetAndFlags & 0x01U) != 0;
      off += ipv6ExtMinLength;
    } else {
      off += (std::size_t{extension->u8<1>()} + 1) * 8;
      if (off > end) return refuse(failure, EarMalformed::truncated("ipv6-ext", off, end));
    }
    h = next;
  }
  header.upperProtocol = h;
  if (header.fragmentOffset.value_or(0) != 0) {
    return DecodedFrame{.ethernet = ethernet,
                        .network = header,
                        .transport = FragmentTransport{h},
                        .truncatedByCapture = truncated,
                        .payloadRange = {off, end}};
  }
  return decodeTransport(datagram, h, off, ethernet, [&header] { return header; }, truncated, failure);
}

// The layer under Ethernet, by its EtherType. Inlined into both callers, which hold
// the Ethernet header in registers or in memory.
[[gnu::always_inline]] inline DecodedFrame decodeNetwork(const ByteCursor& bytes, const EthernetHeader& ethernet,
                                                         Failure& failure) {
  switch (ethernet.etherType) {
    case EarEtherType::ipv4:
      return decodeIPv4(bytes, ethernet, failure);
    case EarEtherType::ipv6:
      return decodeIPv6(bytes, ethernet, failure);
    case EarEtherType::arp:
      return decodeARP(bytes, ethernet, failure);
    default:
      return DecodedFrame{.ethernet = ethernet,
                          .network = OtherNetwork{ethernet.etherType},
                          .payloadRange = {ethernet.payloadOffset, bytes.size()}};
  }
}

// A frame with 0x8100 tags, or too short for its Ethernet header: out of line, as
// its tags are built in memory anyway.
DecodedFrame decodeTagged(const ByteCursor& bytes, Failure& failure);

}  // namespace frame_decoder_detail

namespace FrameDecoder {

[[gnu::always_inline]] inline DecodedFrame decodeOrBlank(std::span<const std::uint8_t> frame,
                                                         std::optional<EarMalformed>& failure) {
  namespace detail = frame_decoder_detail;
  const detail::ByteCursor bytes(frame);
  const auto fixed = bytes.window<detail::ethernetLength>(0);
  if (fixed && fixed->be16<12>() != EarEtherType::vlan) {
    // An untagged frame's Ethernet header is known whole here, so it stays in
    // registers; the tags' list is only ever built in memory.
    const EthernetHeader ethernet{.dst = MAC(fixed->be48<0>()),
                                  .src = MAC(fixed->be48<6>()),
                                  .etherType = fixed->be16<12>(),
                                  .payloadOffset = detail::ethernetLength};
    return detail::decodeNetwork(bytes, ethernet, failure);
  }
  return detail::decodeTagged(bytes, failure);
}

}  // namespace FrameDecoder

}  // namespace vek::ear
