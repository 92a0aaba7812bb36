#include "platform/linux/capture_batch.h"

#include <algorithm>
#include <cstring>

#include "ear/capture/bpf_record.h"

namespace vek::platform {

namespace {

using ear::BPFRecordWalker::minHeader;
using ear::BPFRecordWalker::wordAlign;

// Lowest byte first whatever the host's order: 18 in two bytes becomes 0x12, 0x00.
void putLittleEndian(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

bool CaptureBufferWriter::append(const KernelFrame& frame) {
  const std::size_t start = records_ == 0 ? 0 : wordAlign(end_);
  if (start > buffer_.size() || buffer_.size() - start < minHeader) return false;
  const std::size_t room = buffer_.size() - start - minHeader;
  std::size_t captureLength = frame.bytes.size();
  if (captureLength > room) {
    if (records_ != 0) return false;
    captureLength = room;
  }
  // The padding of the previous record: the device's buffer holds zeros there.
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin() + static_cast<std::ptrdiff_t>(start),
            std::uint8_t{0});
  const auto out = buffer_.subspan(start, minHeader + captureLength);
  putLittleEndian(out, 0, static_cast<std::uint32_t>(frame.seconds), 4);
  putLittleEndian(out, 4, frame.nanoseconds / 1000, 4);
  putLittleEndian(out, 8, static_cast<std::uint32_t>(captureLength), 4);
  // A frame the kernel reports shorter than what it kept still reads as well formed.
  putLittleEndian(out, 12, std::max(frame.wireLength, static_cast<std::uint32_t>(captureLength)), 4);
  putLittleEndian(out, 16, static_cast<std::uint32_t>(minHeader), 2);
  if (captureLength > 0) std::memcpy(out.data() + minHeader, frame.bytes.data(), captureLength);
  end_ = start + minHeader + captureLength;
  ++records_;
  return true;
}

// The flush test comes first, so an old frame that is also tagged counts as flushed, not refused.
// A frame captured exactly at the flush instant is kept.
FrameVerdict judge(const KernelFrame& frame, const DrainRules& rules) {
  if (rules.flushedBeforeNs != 0) {
    const std::int64_t capturedNs = frame.seconds * 1'000'000'000 + frame.nanoseconds;
    if (capturedNs < rules.flushedBeforeNs) return FrameVerdict::flushed;
  }
  // On the wire the tag sits where the filter reads the EtherType, and the filter
  // refuses it there; Linux shows the filter the frame without it.
  if (frame.tagStripped) return FrameVerdict::refuse;
  if (frame.outgoing && rules.dropOutgoing) return FrameVerdict::refuse;
  return FrameVerdict::deliver;
}

}  // namespace vek::platform
