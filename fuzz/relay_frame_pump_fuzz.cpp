// Capture buffers from outside: walk, decode and pump must never read out of
// bounds, and every decoded frame must describe bytes that exist.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ear/client/relay_frame_pump.h"
#include "ear/decode/frame_decoder.h"

namespace {

using namespace vek::ear;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkFrame(const DecodedFrame& frame, std::size_t size) {
  require(frame.ethernet.payloadOffset <= size);
  require(frame.payloadRange.lower <= frame.payloadRange.upper);
  require(frame.payloadRange.upper <= size);
  require(frame.ports().has_value() == (frame.transport && (std::holds_alternative<TCPHeader>(*frame.transport) ||
                                                            std::holds_alternative<UDPHeader>(*frame.transport))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  // The whole input as one capture buffer.
  RelayFramePump pump({0x3C22FB123456});
  const auto walk = BPFRecordWalker::walk(bytes);
  const auto decoded = pump.ingest({bytes.begin(), bytes.end()});
  require(pump.buffers == 1);
  require(pump.malformedBuffers == (walk.malformed ? 1 : 0));
  require(pump.frames + pump.undecodableFrames == static_cast<std::int64_t>(walk.records.size()));
  require(decoded.size() == static_cast<std::size_t>(pump.frames));
  std::size_t next = 0;
  for (const auto& [record, frame] : decoded) {
    require(record.frame.size() == static_cast<std::size_t>(record.captureLength));
    require(record.captureLength <= record.originalLength);
    checkFrame(frame, record.frame.size());
    // Decoded records are the walk's records, in order, minus the undecodable ones.
    while (next < walk.records.size() && !(walk.records[next] == record.copy())) ++next;
    require(next++ < walk.records.size());
  }

  // The whole input as one frame, to reach the decoder without a record header.
  if (const auto frame = FrameDecoder::decode(bytes)) checkFrame(*frame, size);
  return 0;
}
