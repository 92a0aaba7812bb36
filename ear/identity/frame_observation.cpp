#include "ear/identity/frame_observation.h"

#include <variant>

namespace vek::ear {

std::optional<FrameObservation> observationFromFrame(const DecodedFrame& frame) {
  const SegmentID segment{frame.ethernet.vlanIDs.empty() ? std::uint16_t{0} : frame.ethernet.vlanIDs[0]};
  if (const auto* arp = std::get_if<ARPPacket>(&frame.network)) {
    // The decoder takes any protocol with 4-byte addresses; only IPv4's are IP keys.
    if (arp->protocolType != EarEtherType::ipv4) return std::nullopt;
    return FrameObservation{arp->senderMAC, {segment, IPAddress::v4(arp->senderIP)}};
  }
  const auto source = frame.srcIP();
  if (!source) return std::nullopt;
  return FrameObservation{frame.ethernet.src, {segment, *source}};
}

}  // namespace vek::ear
