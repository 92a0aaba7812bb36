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
  // One scratch frame per buffer: a fresh frame per record would cost a clear of
  // the whole value every time.
  DecodedFrame scratch;
  const bool malformed = BPFRecordWalker::visit(batch.bytes_, std::nullopt, [&](const BPFRecordView& record) {
    if (FrameDecoder::decodeInto(record.frame, scratch)) {
      ++undecodableFrames;
      return;
    }
    level.observe(scratch);
    ++frames;
    batch.items_.emplace_back(record, scratch);
  });
  if (malformed) ++malformedBuffers;
  return batch;
}

}  // namespace vek::ear
