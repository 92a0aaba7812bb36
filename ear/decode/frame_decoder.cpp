/*
 * Wraps the inline steps for callers that want an Expected, and holds the paths for refused and
 * tagged frames that are kept out of line.
 */
#include "ear/decode/frame_decoder.h"

namespace vek::ear {

namespace frame_decoder_detail {

DecodedFrame refuse(Failure& failure, const EarMalformed& why) {
  failure = why;
  return {};
}

// Starts again from the first byte, so a frame too short for Ethernet is refused here too.
DecodedFrame decodeTagged(const ByteCursor& bytes, Failure& failure) {
  EthernetHeader ethernet;
  if (auto refused = decodeEthernetInto(bytes, ethernet)) return refuse(failure, *refused);
  return decodeNetwork(bytes, ethernet, failure);
}

}  // namespace frame_decoder_detail

namespace FrameDecoder {

using frame_decoder_detail::ByteCursor;
using frame_decoder_detail::Failure;

base::Expected<EthernetHeader, EarMalformed> decodeEthernet(std::span<const std::uint8_t> frame) {
  EthernetHeader header;
  if (auto failure = frame_decoder_detail::decodeEthernetInto(ByteCursor(frame), header)) {
    return base::Unexpected(std::move(*failure));
  }
  return header;
}

base::Expected<DecodedFrame, EarMalformed> decode(std::span<const std::uint8_t> frame) {
  // Must start empty: the steps set it on a refusal but never clear it.
  Failure failure;
  DecodedFrame decoded = decodeOrBlank(frame, failure);
  // Tested before the frame is used, as a refused frame comes back blank.
  if (failure) return base::Unexpected(std::move(*failure));
  return decoded;
}

}  // namespace FrameDecoder

}  // namespace vek::ear
