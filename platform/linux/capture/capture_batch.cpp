#include "platform/linux/capture/capture_batch.h"

#include <array>

namespace vek::platform {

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
