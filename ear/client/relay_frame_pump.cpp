#include "ear/client/relay_frame_pump.h"

namespace vek::ear {

namespace {

// The room a record of a whole Ethernet frame takes at least: a header and the
// 60 bytes of the shortest frame a link carries (a frame cut shorter is a runt).
constexpr std::size_t smallestRecord = BPFRecordWalker::wordAlign(BPFRecordWalker::minHeader + 60);

}  // namespace

void FrameBatch::grow() {
  Items grown = allocate(2 * capacity() + 1);
  if (size_ != 0) std::memcpy(static_cast<void*>(grown.get()), items_.get(), size_ * sizeof(RecordFrame));
  items_ = std::move(grown);
}

FrameBatch RelayFramePump::ingest(std::vector<std::uint8_t> buffer) {
  ++buffers;
  FrameBatch batch;
  batch.bytes_ = std::move(buffer);
  // Room for every record the buffer can hold in one allocation, so that the walk
  // runs once and the array never grows (each step would copy it into fresh
  // pages). Only pages the records reach are touched; the rest of the room is
  // address space. A buffer of runts may still grow it.
  batch.items_ = FrameBatch::allocate(batch.bytes_.size() / smallestRecord + 1);
  // Each record is decoded where it will lie and kept by counting it, or left to
  // the next when it does not decode. A scratch frame copied over would cost
  // more: its fields are written narrow and read back wide, which the processor
  // cannot forward from its pending stores.
  std::optional<EarMalformed> failure;
  std::size_t kept = 0;
  // Inlined into the walk, decoder and all, so that the walk is one loop: called,
  // the step spills the walk's state and each frame's fields through the stack.
  const auto step = [&](const BPFRecordView& record) __attribute__((always_inline)) {
    if (kept == batch.capacity()) [[unlikely]] {
      batch.size_ = kept;
      batch.grow();
    }
    const RecordFrame* item = ::new (static_cast<void*>(batch.items_.get() + kept)) RecordFrame(record, failure);
    if (failure) [[unlikely]] {
      failure.reset();
      ++undecodableFrames;
      return;
    }
    level.observe(item->frame);
    ++kept;
  };
  const bool malformed = BPFRecordWalker::visit(batch.bytes_, std::nullopt, step);
  batch.size_ = kept;
  frames += static_cast<std::int64_t>(kept);
  if (malformed) ++malformedBuffers;
  return batch;
}

}  // namespace vek::ear
