#include "ear/client/relay_frame_pump.h"

#include "ear/decode/frame_decoder.h"

namespace vek::ear {

namespace {

// The room a record of a whole Ethernet frame takes at least: a header and the
// 60 bytes of the shortest frame a link carries (a frame cut shorter is a runt).
constexpr std::size_t smallestRecord = BPFRecordWalker::wordAlign(BPFRecordWalker::minHeader + 60);

}  // namespace

FrameBatch RelayFramePump::ingest(std::vector<std::uint8_t> buffer) {
  ++buffers;
  FrameBatch batch;
  batch.bytes_ = std::move(buffer);
  // Room for every record the buffer can hold in one allocation, so that the walk
  // runs once and the array never grows (each step would copy it into fresh
  // pages). Only pages the records reach are touched; the rest of the room is
  // address space. A buffer of runts may still grow it.
  batch.items_.reserve(batch.bytes_.size() / smallestRecord + 1);
  // Each record is decoded where it will lie, into a blank frame, and taken back
  // when it does not decode. A scratch frame copied over would cost more than the
  // blank: its fields are written narrow and read back wide, which the processor
  // cannot forward from its pending stores.
  const bool malformed = BPFRecordWalker::visit(batch.bytes_, std::nullopt, [&](const BPFRecordView& record) {
    RecordFrame& item = batch.items_.emplace_back(record);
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
