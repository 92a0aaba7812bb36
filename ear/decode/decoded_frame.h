// The decoder's value types: one captured Ethernet frame, decoded down to its
// transport header, with the upper-layer payload described by a range of offsets
// into the captured bytes (never copied).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "base/inline_vector.h"
#include "ear/net/ip_address.h"
#include "ear/net/mac.h"

namespace vek::ear {

namespace EarEtherType {
inline constexpr std::uint16_t ipv4 = 0x0800;
inline constexpr std::uint16_t arp = 0x0806;
inline constexpr std::uint16_t vlan = 0x8100;
inline constexpr std::uint16_t ipv6 = 0x86DD;
}  // namespace EarEtherType

namespace EarIPProto {
inline constexpr std::uint8_t hopByHop = 0;
inline constexpr std::uint8_t icmp = 1;
inline constexpr std::uint8_t tcp = 6;
inline constexpr std::uint8_t udp = 17;
inline constexpr std::uint8_t routing = 43;
inline constexpr std::uint8_t fragment = 44;
inline constexpr std::uint8_t destOpts = 60;
}  // namespace EarIPProto

inline constexpr std::size_t earMaxVLANTags = 4;
inline constexpr std::size_t earMaxIPv6ExtHeaders = 8;

struct EthernetHeader {
  MAC dst;
  MAC src;
  std::uint16_t etherType = 0;  // the innermost EtherType, after all VLAN tags
  base::InlineVector<std::uint16_t, earMaxVLANTags> vlanIDs;  // 12-bit IDs, outermost first
  std::uint16_t payloadOffset = 0;  // 14 + 4 per tag

  constexpr bool isLengthField() const { return etherType < 0x600; }

  friend bool operator==(const EthernetHeader&, const EthernetHeader&) = default;
};

struct ARPPacket {
  std::uint16_t hardwareType = 0;
  std::uint16_t protocolType = 0;
  std::uint16_t opcode = 0;
  MAC senderMAC;
  std::uint32_t senderIP = 0;
  MAC targetMAC;
  std::uint32_t targetIP = 0;

  constexpr bool isRequest() const { return opcode == 1; }
  constexpr bool isReply() const { return opcode == 2; }

  friend bool operator==(const ARPPacket&, const ARPPacket&) = default;
};

struct IPv4Header {
  std::uint16_t headerLength = 0;  // IHL x 4, bytes
  std::uint16_t totalLength = 0;
  std::uint16_t identification = 0;
  bool dontFragment = false;
  bool moreFragments = false;
  std::uint16_t fragmentOffset = 0;  // as stored, in units of 8 bytes
  std::uint8_t ttl = 0;
  std::uint8_t proto = 0;
  std::uint32_t src = 0;
  std::uint32_t dst = 0;

  constexpr bool isFragment() const { return moreFragments || fragmentOffset != 0; }

  friend bool operator==(const IPv4Header&, const IPv4Header&) = default;
};

struct IPv6Header {
  std::uint8_t trafficClass = 0;
  std::uint32_t flowLabel = 0;
  std::uint16_t payloadLength = 0;
  std::uint8_t nextHeader = 0;     // as in the fixed header
  std::uint8_t hopLimit = 0;
  IPv6Address src;
  IPv6Address dst;
  std::uint8_t upperProtocol = 0;  // reached after the extension headers
  std::optional<std::uint16_t> fragmentOffset;  // of the last fragment header, units of 8 bytes
  bool moreFragments = false;

  friend bool operator==(const IPv6Header&, const IPv6Header&) = default;
};

struct TCPHeader {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint16_t headerLength = 0;  // data offset x 4, bytes
  std::uint16_t flags = 0;       // nine flag bits
  std::uint16_t window = 0;

  constexpr bool fin() const { return (flags & 0x01) != 0; }
  constexpr bool syn() const { return (flags & 0x02) != 0; }
  constexpr bool rst() const { return (flags & 0x04) != 0; }
  constexpr bool ackFlag() const { return (flags & 0x10) != 0; }

  friend bool operator==(const TCPHeader&, const TCPHeader&) = default;
};

struct UDPHeader {
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::uint16_t length = 0;

  friend bool operator==(const UDPHeader&, const UDPHeader&) = default;
};

// The network layer: ARP, IPv4, IPv6, or any other EtherType.
struct OtherNetwork {
  std::uint16_t etherType = 0;
  friend bool operator==(const OtherNetwork&, const OtherNetwork&) = default;
};
using EarNetworkLayer = std::variant<ARPPacket, IPv4Header, IPv6Header, OtherNetwork>;

// The transport layer. `OtherTransport` is an unfragmented or first-fragment datagram of
// any protocol but TCP and UDP; `FragmentTransport` a non-first fragment, which carries
// no transport header.
struct OtherTransport {
  std::uint8_t proto = 0;
  friend bool operator==(const OtherTransport&, const OtherTransport&) = default;
};
struct FragmentTransport {
  std::uint8_t proto = 0;
  friend bool operator==(const FragmentTransport&, const FragmentTransport&) = default;
};
using EarTransportLayer = std::variant<TCPHeader, UDPHeader, OtherTransport, FragmentTransport>;

// Half-open range [lower, upper) of offsets into the captured frame.
struct ByteRange {
  std::size_t lower = 0;
  std::size_t upper = 0;

  constexpr std::size_t size() const { return upper - lower; }
  constexpr bool empty() const { return upper == lower; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct PortPair {
  std::uint16_t src = 0;
  std::uint16_t dst = 0;
  friend bool operator==(const PortPair&, const PortPair&) = default;
};

struct DecodedFrame {
  EthernetHeader ethernet;
  EarNetworkLayer network;
  std::optional<EarTransportLayer> transport;  // absent for ARP and other EtherTypes
  bool truncatedByCapture = false;  // the IP datagram's declared end lies past the capture
  ByteRange payloadRange;

  std::optional<IPAddress> srcIP() const;
  std::optional<IPAddress> dstIP() const;
  std::optional<std::uint8_t> ipProtocol() const;
  std::optional<PortPair> ports() const;  // TCP and UDP only

  friend bool operator==(const DecodedFrame&, const DecodedFrame&) = default;
};

}  // namespace vek::ear
