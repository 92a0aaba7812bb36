/*
 * Answers address, protocol and port queries by probing which header a decoded frame holds, with
 * nullopt when none fits.
 */
#include "ear/decode/decoded_frame.h"

namespace vek::ear {

// ARP yields nullopt too, although its packet carries a sender address.
std::optional<IPAddress> DecodedFrame::srcIP() const {
  if (const auto* v4 = std::get_if<IPv4Header>(&network)) return IPAddress::v4(v4->src);
  if (const auto* v6 = std::get_if<IPv6Header>(&network)) return IPAddress::v6(v6->src);
  return std::nullopt;
}

std::optional<IPAddress> DecodedFrame::dstIP() const {
  if (const auto* v4 = std::get_if<IPv4Header>(&network)) return IPAddress::v4(v4->dst);
  if (const auto* v6 = std::get_if<IPv6Header>(&network)) return IPAddress::v6(v6->dst);
  return std::nullopt;
}

std::optional<std::uint8_t> DecodedFrame::ipProtocol() const {
  if (const auto* v4 = std::get_if<IPv4Header>(&network)) return v4->proto;
  // The protocol found after the extension headers, not the fixed header's nextHeader.
  if (const auto* v6 = std::get_if<IPv6Header>(&network)) return v6->upperProtocol;
  return std::nullopt;
}

std::optional<PortPair> DecodedFrame::ports() const {
  // Must come first: dereferencing an empty optional below would be undefined.
  if (!transport) return std::nullopt;
  if (const auto* tcp = std::get_if<TCPHeader>(&*transport)) return PortPair{tcp->srcPort, tcp->dstPort};
  if (const auto* udp = std::get_if<UDPHeader>(&*transport)) return PortPair{udp->srcPort, udp->dstPort};
  // Other protocols and non-first fragments end here, having no ports to give.
  return std::nullopt;
}

}  // namespace vek::ear
