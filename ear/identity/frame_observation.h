// What a captured frame tells the identity table: the hardware address and the
// segment-qualified IP address of the device that sent it. One rule for every
// consumer of frames (the identity tool's captures, a live monitor), so that a
// capture read back and the same traffic seen live resolve alike.
#pragma once

#include <optional>

#include "ear/decode/decoded_frame.h"
#include "ear/identity/identity_values.h"
#include "ear/net/mac.h"

namespace vek::ear {

// The keys of one observation; the caller adds the frame's capture time.
struct FrameObservation {
  MAC mac;
  IPKey ip;

  friend bool operator==(const FrameObservation&, const FrameObservation&) = default;
};

// The sender of `frame`: for ARP over IPv4 the sender hardware and protocol
// addresses; for IPv4 and IPv6 the Ethernet source with the IP source. The
// segment is the outermost VLAN ID of a tagged frame (the one the sender's
// switch port gave it), else 0. Any other frame tells nothing. Addresses are
// passed on as sent, even multicast or unspecified ones: judging them is the
// table's job (it never indexes a non-universal hardware address).
[[nodiscard]] std::optional<FrameObservation> observationFromFrame(const DecodedFrame& frame);

}  // namespace vek::ear
