// FrameDecoder: one captured Ethernet frame to a DecodedFrame or an EarMalformed.
//
// A pure function of the captured bytes: it reads each header byte once, never
// outside the bytes, never copies the payload, and returns the first failing check
// (ethernet, vlan, arp, ipv4, ipv6, ipv6-ext, tcp, udp, in that order). A datagram
// whose declared length runs past the capture while its headers fit is a success
// with `truncatedByCapture` set, not an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/expected.h"
#include "ear/decode/decoded_frame.h"
#include "ear/decode/ear_malformed.h"

namespace vek::ear {

namespace FrameDecoder {

[[nodiscard]] base::Expected<DecodedFrame, EarMalformed> decode(std::span<const std::uint8_t> bytes);

// `decode` for the per-buffer hot path, whose holder initialises its frame from the
// result so that the frame is built where it lies, each field written once. On a
// failure it sets `failure` and gives a blank frame; it leaves `failure` alone else.
// Inline (frame_decoder_steps.h), so that a walk over a buffer's records compiles
// into one loop.
[[nodiscard]] DecodedFrame decodeOrBlank(std::span<const std::uint8_t> bytes, std::optional<EarMalformed>& failure);

// The Ethernet header and its 0x8100 tags: the first step of `decode`.
[[nodiscard]] base::Expected<EthernetHeader, EarMalformed> decodeEthernet(std::span<const std::uint8_t> bytes);

}  // namespace FrameDecoder

}  // namespace vek::ear

#include "ear/decode/frame_decoder_steps.h"
