// Frames the kernel captured, packed into one capture buffer in the record layout.
//
// The packet socket hands over frames one by one; a capture device read returns a
// run of records. CaptureBufferWriter lays records into the reader's buffer and
// `drainFrames` decides frame by frame what the emulated device would have done
// with it, and splits packets the kernel merged back into wire frames
// (wire_segments.h), so that all of it can be checked without a kernel behind it.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "base/byte_cursor.h"
#include "ear/capture/bpf_record.h"
#include "platform/linux/capture/wire_segments.h"

namespace vek::platform {

// One frame as the kernel captured it.
struct KernelFrame {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::uint32_t wireLength = 0;
  std::span<const std::uint8_t> bytes;  // what the filter kept
  // The kernel took the VLAN tag out of the frame before the filter saw it.
  bool tagStripped = false;
  // The host itself sent the frame.
  bool outgoing = false;
  // Whether the kernel merged the frame from several, or left its checksum unfinished.
  OffloadHeader offload;
};

// One record's contents: `head` then `tail` are the frame's first bytes, in order.
struct RecordParts {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::uint32_t wireLength = 0;
  std::span<const std::uint8_t> head;
  std::span<const std::uint8_t> tail;
};

// Writes records (18-byte header, the frame, alignment to 4 bytes) into a buffer the
// caller owns. Bytes past `size()` are left as they were.
class CaptureBufferWriter {
 public:
  explicit CaptureBufferWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

  // Appends a record of the two pieces, kept together as one frame, when it fits
  // after the previous record's alignment; a frame too large for even an empty
  // buffer is cut to fit, as the device does. Inline, like the drain loop that calls
  // it for every frame: out of line, the call and the record's parts passed through
  // memory cost as much as the record itself.
  [[nodiscard]] bool append(const RecordParts& record);

  // Where the last frame ends: the byte count a read returns.
  std::size_t size() const { return end_; }
  std::size_t records() const { return records_; }
  bool empty() const { return records_ == 0; }

 private:
  std::span<std::uint8_t> buffer_;
  std::size_t end_ = 0;
  std::size_t records_ = 0;
};

inline bool CaptureBufferWriter::append(const RecordParts& frame) {
  using ear::BPFRecordWalker::minHeader;
  const std::size_t start = records_ == 0 ? 0 : ear::BPFRecordWalker::wordAlign(end_);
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
  // One store per field: this runs for every record.
  const auto put = [&](std::size_t at, auto value) {
    base::byte_order::store(out.subspan(at, sizeof(value)).data(), value, std::endian::little);
  };
  put(0, static_cast<std::uint32_t>(frame.seconds));
  put(4, frame.nanoseconds / 1000);
  put(8, static_cast<std::uint32_t>(captureLength));
  // A frame the kernel reports shorter than what it kept still reads as well formed.
  put(12, std::max(frame.wireLength, static_cast<std::uint32_t>(captureLength)));
  put(16, static_cast<std::uint16_t>(minHeader));
  const std::size_t fromHead = std::min(captureLength, frame.head.size());
  if (fromHead > 0) std::memcpy(out.data() + minHeader, frame.head.data(), fromHead);
  // The tail's emptiness asked as well: once this is inlined, the compiler cannot
  // see that a frame of one piece never gets here, and warns of a copy from nowhere.
  if (captureLength > fromHead && !frame.tail.empty()) {
    std::memcpy(out.data() + minHeader + fromHead, frame.tail.data(), captureLength - fromHead);
  }
  end_ = start + minHeader + captureLength;
  ++records_;
  return true;
}

// Where frames come from: the frame the kernel captured next without taking it, and
// taking it.
template <typename Source>
concept FrameSource = requires(Source source) {
  { source.peek() } -> std::same_as<std::optional<KernelFrame>>;
  source.pop();
};

struct DrainRules {
  // Frames the host sent are not delivered and the kernel does not hold them back
  // itself.
  bool dropOutgoing = false;
  // Frames captured before this instant (nanoseconds since 1970) belong to a flushed
  // past; 0 keeps every frame.
  std::int64_t flushedBeforeNs = 0;
  // The most bytes of a frame a record keeps.
  std::uint32_t snapLength = UINT32_MAX;
};

struct DrainResult {
  // The buffer could not take the next frame; it stays first in the source.
  bool full = false;
  // Frames the kernel counted as received that the device on the wire would have
  // refused.
  std::uint64_t refused = 0;
  // Frames discarded because they were captured before a flush.
  std::uint64_t flushed = 0;
  // Merged packets delivered as their wire frames, and how many more records that made
  // than packets.
  std::uint64_t split = 0;
  std::uint64_t extraSegments = 0;
  // Merged packets of an offload type or layout not split here, delivered as they are.
  std::uint64_t unknownOffload = 0;
};

// How far delivery got into the source's first frame when the buffer filled: the
// next read goes on from that segment. Reset it when the source is emptied otherwise.
struct DrainProgress {
  std::uint32_t segmentsDone = 0;
};

enum class FrameVerdict { deliver, refuse, flushed };

// Inline, as `deliver`'s common case below: both run for every frame, and a call
// across files costs as much as the work.
inline FrameVerdict judge(const KernelFrame& frame, const DrainRules& rules) {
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

// The first `limit` bytes of `bytes`, or all of them when there are fewer: what a
// record keeps of them under a snap length.
inline std::span<const std::uint8_t> firstAtMost(std::span<const std::uint8_t> bytes, std::size_t limit) {
  return bytes.first(std::min(bytes.size(), limit));
}

// Appends `frame` as the kernel captured it, one record cut to `snapLength`; false
// when the buffer has no room for it.
[[nodiscard]] inline bool appendAsCaptured(const KernelFrame& frame, CaptureBufferWriter& out, std::uint32_t snapLength) {
  return out.append(RecordParts{.seconds = frame.seconds,
                                .nanoseconds = frame.nanoseconds,
                                .wireLength = frame.wireLength,
                                .head = firstAtMost(frame.bytes, snapLength),
                                .tail = {}});
}

// `deliver` for a frame whose offload header asks for more than a copy.
[[nodiscard]] bool deliverRewritten(const KernelFrame& frame, CaptureBufferWriter& out, std::uint32_t snapLength,
                                    DrainProgress& progress, DrainResult& result);

// Appends the records of `frame` (its wire segments from `progress` on, or the frame
// itself), each cut to `snapLength`; false when the buffer filled first, with
// `progress` at the first segment left out. Counts what it split in `result`.
[[nodiscard]] inline bool deliver(const KernelFrame& frame, CaptureBufferWriter& out, std::uint32_t snapLength,
                                  DrainProgress& progress, DrainResult& result) {
  // Most frames: nothing merged, nothing to finish.
  if (!frame.offload.plain()) return deliverRewritten(frame, out, snapLength, progress, result);
  return appendAsCaptured(frame, out, snapLength);
}

// Moves frames from `source` into `out` until the source runs dry or the buffer is
// full, dropping the frames the emulated device would not have delivered.
template <FrameSource Source>
DrainResult drainFrames(Source& source, CaptureBufferWriter& out, const DrainRules& rules, DrainProgress& progress) {
  DrainResult result;
  while (const auto frame = source.peek()) {
    // A frame partly delivered was judged when its first segment went.
    switch (progress.segmentsDone != 0 ? FrameVerdict::deliver : judge(*frame, rules)) {
      case FrameVerdict::deliver:
        if (!deliver(*frame, out, rules.snapLength, progress, result)) {
          result.full = true;
          return result;
        }
        break;
      case FrameVerdict::refuse:
        ++result.refused;
        break;
      case FrameVerdict::flushed:
        ++result.flushed;
        break;
    }
    source.pop();
  }
  return result;
}

// Takes every frame the source holds, delivering none; returns how many.
template <FrameSource Source>
std::uint64_t discardFrames(Source& source) {
  std::uint64_t count = 0;
  for (; source.peek(); source.pop()) ++count;
  return count;
}

}  // namespace vek::platform
