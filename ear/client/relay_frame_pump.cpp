#include "ear/client/relay_frame_pump.h"

#include "ear/decode/frame_decoder.h"

namespace vek::ear {

FrameBatch RelayFramePump::ingest(std::vector<std::uint8_t> buffer) {
  ++buffers;
  FrameBatch batch;
  batch.bytes_ = std::move(buffer);
  // One allocation of the right size: growing a large array step by step costs a
  // copy and fresh pages at every step.
  std::size_t records = 0;
  (void)BPFRecordWalker::visit(batch.bytes_, std::nullopt, [&](const BPFRecordView&) { ++records; });
  batch.items_.reserve(records);
  const bool malformed = BPFRecordWalker::visit(batch.bytes_, std::nullopt, [&](const BPFRecordView& record) {
    // Decoded where it will stay; a refused frame gives its place back.
    auto& item = batch.items_.emplace_back(RecordFrame{.record = record});
    if (FrameDecoder::decodeInto(record.frame, item.frame)) {
      batch.items_.pop_back();
      ++undecodableFrames;
      return;
    }
    level.observe(item.frame);
    ++frames;
  });
  if (malformed) ++malformedBuffers;
  return batch;
}

}  // namespace vek::ear
