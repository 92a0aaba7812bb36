// Capture buffers: the layout one read of the capture device returns, and the walk
// that splits a buffer into records.
//
// A buffer is a run of records, each an 18-byte (or longer) header in the capturing
// host's byte order (little-endian) followed by the captured frame:
//   0  i32 seconds        4  i32 microseconds     8  u32 capture length
//   12 u32 original length 16 u16 header length (>= 18; bytes 18.. are padding)
// The next record starts at wordAlign(header length + capture length) from this one;
// the padding after the last record may run past the buffer's end.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_cursor.h"

namespace vek::ear {

using CaptureTime = std::chrono::sys_time<std::chrono::duration<double>>;

// seconds + microseconds / 1e6 since 1970-01-01 00:00:00 UTC, in double precision.
constexpr CaptureTime captureTime(std::int32_t seconds, std::int32_t microseconds) {
  return CaptureTime(std::chrono::duration<double>(static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6));
}

// The same capture time as an exact instant of the system clock, for code that
// keeps times (flows, identities) rather than printing them.
constexpr std::chrono::system_clock::time_point captureInstant(std::int32_t seconds, std::int32_t microseconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds));
}

// One captured frame. It owns its copy of the frame bytes, so the buffer it came
// from can be dropped after the walk.
struct BPFRecord {
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
  std::int64_t captureLength = 0;
  std::int64_t originalLength = 0;
  std::vector<std::uint8_t> frame;  // exactly captureLength bytes

  CaptureTime timestamp() const { return captureTime(seconds, microseconds); }

  friend bool operator==(const BPFRecord&, const BPFRecord&) = default;
};

// One record as it lies in a buffer: the same values, with the frame viewed in
// place. Valid only while the buffer lives; `copy` makes it a BPFRecord.
struct BPFRecordView {
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
  std::int64_t captureLength = 0;
  std::int64_t originalLength = 0;
  std::span<const std::uint8_t> frame;

  CaptureTime timestamp() const { return captureTime(seconds, microseconds); }
  BPFRecord copy() const {
    return {seconds, microseconds, captureLength, originalLength, {frame.begin(), frame.end()}};
  }

  // Equal values and equal frame bytes, wherever the bytes lie.
  friend bool operator==(const BPFRecordView& a, const BPFRecordView& b) {
    return a.seconds == b.seconds && a.microseconds == b.microseconds && a.captureLength == b.captureLength &&
           a.originalLength == b.originalLength && std::ranges::equal(a.frame, b.frame);
  }
};

namespace BPFRecordWalker {

// The smallest header length accepted, and the bytes that must remain before a
// record can be read at all.
inline constexpr std::size_t minHeader = 18;

// n rounded up to a multiple of 4.
constexpr std::size_t wordAlign(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

struct Walk {
  std::vector<BPFRecord> records;  // in buffer order, up to the first fault
  bool malformed = false;          // the walk stopped at a fault before the limit

  friend bool operator==(const Walk&, const Walk&) = default;
};

// Splits the first `count` bytes of `buffer` (all of it when count is absent or
// larger) into records. A fault ends the walk: fewer than 18 bytes left at a record
// start, a header length below 18, a capture length above the original length, or
// a frame past the limit. Nothing at or past the limit is ever read.
[[nodiscard]] Walk walk(std::span<const std::uint8_t> buffer, std::optional<std::size_t> count = std::nullopt);

// The same walk without copies: calls `visit` with each record in place, in order,
// and returns whether the walk stopped at a fault.
template <typename Visit>
[[nodiscard]] bool visit(std::span<const std::uint8_t> buffer, std::optional<std::size_t> count, Visit&& visit);

template <typename Visit>
bool visit(std::span<const std::uint8_t> buffer, std::optional<std::size_t> count, Visit&& visit) {
  const base::ByteCursor bytes(buffer.first(std::min(buffer.size(), count.value_or(buffer.size()))));
  const std::size_t limit = bytes.size();
  std::size_t offset = 0;
  while (offset < limit) {
    const auto header = bytes.window<minHeader>(offset);
    if (!header) break;
    const std::size_t headerLength = header->le16<16>();
    const std::uint32_t captureLength = header->le32<8>();
    const std::uint32_t originalLength = header->le32<12>();
    if (headerLength < minHeader || originalLength < captureLength) break;
    if (!bytes.fits(offset + headerLength, captureLength)) break;
    visit(BPFRecordView{
        .seconds = header->le32Signed<0>(),
        .microseconds = header->le32Signed<4>(),
        .captureLength = captureLength,
        .originalLength = originalLength,
        .frame = bytes.bytes(offset + headerLength, captureLength),
    });
    offset += wordAlign(headerLength + captureLength);
  }
  return offset < limit;
}

}  // namespace BPFRecordWalker

}  // namespace vek::ear
