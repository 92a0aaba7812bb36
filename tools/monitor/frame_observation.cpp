#include "tools/monitor/frame_observation.h"

#include <variant>

namespace vek::tools {

std::optional<FrameObservation> observationFromFrame(const ear::DecodedFrame& frame) {
  const ear::SegmentID segment{frame.ethernet.vlanIDs.empty() ? std::uint16_t{0} : frame.ethernet.vlanIDs[0]};
  if (const auto* arp = std::get_if<ear::ARPPacket>(&frame.network)) {
    // The decoder takes any protocol with 4-byte addresses; only IPv4's are IP keys.
    if (arp->protocolType != ear::EarEtherType::ipv4) return std::nullopt;
    return FrameObservation{arp->senderMAC, {segment, ear::IPAddress::v4(arp->senderIP)}};
  }
  if (const auto* ipv4 = std::get_if<ear::IPv4Header>(&frame.network)) {
    return FrameObservation{frame.ethernet.src, {segment, ear::IPAddress::v4(ipv4->src)}};
  }
  return std::nullopt;
}

}  // namespace vek::tools
