#include "platform/linux/capture/capture_batch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "ear/capture/bpf_record.h"

namespace vek::platform {

namespace {

using ear::BPFRecordWalker::minHeader;
using ear::BPFRecordWalker::wordAlign;

// One store per field rather than one per byte: this runs for every record.
template <typename T>
void putLittleEndian(std::span<std::uint8_t> out, std::size_t at, T value) {
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 4) value = __builtin_bswap32(value);
    if constexpr (sizeof(T) == 2) value = __builtin_bswap16(value);
  }
  std::memcpy(out.subspan(at, sizeof(value)).data(), &value, sizeof(value));
}

}  // namespace

bool CaptureBufferWriter::append(const KernelFrame& frame) {
  return append(RecordParts{.seconds = frame.seconds,
                            .nanoseconds = frame.nanoseconds,
                            .wireLength = frame.wireLength,
                            .head = frame.bytes,
                            .tail = {}});
}

bool CaptureBufferWriter::append(const RecordParts& frame) {
  const std::size_t start = records_ == 0 ? 0 : wordAlign(end_);
  if (start > buffer_.size() || buffer_.size() - start < minHeader) return false;
  const std::size_t room = buffer_.size() - start - minHeader;
  std::size_t captureLength = frame.head.size() + frame.tail.size();
  if (captureLength > room) {
    if (records_ != 0) return false;
    captureLength = room;
  }
  // The padding of the previous record, at most three bytes: the device's buffer
  // holds zeros there. Written one by one, as a call to clear three bytes would cost
  // more than the record.
  for (std::size_t at = end_; at < start; ++at) buffer_[at] = 0;
  const auto out = buffer_.subspan(start, minHeader + captureLength);
  putLittleEndian(out, 0, static_cast<std::uint32_t>(frame.seconds));
  putLittleEndian(out, 4, frame.nanoseconds / 1000);
  putLittleEndian(out, 8, static_cast<std::uint32_t>(captureLength));
  // A frame the kernel reports shorter than what it kept still reads as well formed.
  putLittleEndian(out, 12, std::max(frame.wireLength, static_cast<std::uint32_t>(captureLength)));
  putLittleEndian(out, 16, static_cast<std::uint16_t>(minHeader));
  const std::size_t fromHead = std::min(captureLength, frame.head.size());
  if (fromHead > 0) std::memcpy(out.data() + minHeader, frame.head.data(), fromHead);
  if (captureLength > fromHead) {
    std::memcpy(out.data() + minHeader + fromHead, frame.tail.data(), captureLength - fromHead);
  }
  end_ = start + minHeader + captureLength;
  ++records_;
  return true;
}

bool deliverRewritten(const KernelFrame& frame, CaptureBufferWriter& out, std::uint32_t snapLength,
                      DrainProgress& progress, DrainResult& result) {
  const auto plan = planSegments(frame.bytes, frame.wireLength, frame.offload);
  if (!plan) {
    if (!appendAsCaptured(frame, out, snapLength)) return false;
    if (frame.offload.merged()) ++result.unknownOffload;
    return true;
  }
  std::array<std::uint8_t, maxSegmentHeaders> scratch;
  for (std::uint32_t index = progress.segmentsDone; index < plan->count; ++index) {
    const WireSegment wire = segment(frame.bytes, *plan, index, scratch);
    const auto head = firstAtMost(wire.headers, snapLength);
    const auto tail = firstAtMost(wire.payload, snapLength - head.size());
    if (!out.append(RecordParts{.seconds = frame.seconds,
                                .nanoseconds = frame.nanoseconds,
                                .wireLength = wire.wireLength,
                                .head = head,
                                .tail = tail})) {
      progress.segmentsDone = index;
      return false;
    }
  }
  progress.segmentsDone = 0;
  if (frame.offload.merged()) {
    ++result.split;
    result.extraSegments += plan->count - 1;
  }
  return true;
}

}  // namespace vek::platform
