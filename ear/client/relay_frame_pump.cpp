#include "ear/client/relay_frame_pump.h"

#include "ear/decode/frame_decoder.h"

namespace vek::ear {

std::vector<RecordFrame> RelayFramePump::ingest(std::span<const std::uint8_t> buffer) {
  ++buffers;
  auto walk = BPFRecordWalker::walk(buffer);
  if (walk.malformed) ++malformedBuffers;
  std::vector<RecordFrame> decoded;
  decoded.reserve(walk.records.size());
  for (auto& record : walk.records) {
    auto frame = FrameDecoder::decode(record.frame);
    if (!frame) {
      ++undecodableFrames;
      continue;
    }
    level.observe(*frame);
    ++frames;
    decoded.push_back(RecordFrame{std::move(record), std::move(*frame)});
  }
  return decoded;
}

}  // namespace vek::ear
