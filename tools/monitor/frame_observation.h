// What a frame tells the monitor's device table: the sender's hardware address and
// its segment-qualified IPv4 address.
#pragma once

#include <optional>

#include "ear/decode/decoded_frame.h"
#include "ear/identity/identity_values.h"
#include "ear/net/mac.h"

namespace vek::tools {

struct FrameObservation {
  ear::MAC mac;
  ear::IPKey ip;

  friend bool operator==(const FrameObservation&, const FrameObservation&) = default;
};

// For ARP over IPv4 the sender's hardware and protocol addresses; for IPv4 the
// Ethernet source with the IP source. The segment is the outermost VLAN ID of a
// tagged frame (the one the sender's switch port gave it), else 0. Any other frame
// tells nothing. Addresses go on as sent: the identity table judges them.
[[nodiscard]] std::optional<FrameObservation> observationFromFrame(const ear::DecodedFrame& frame);

}  // namespace vek::tools
