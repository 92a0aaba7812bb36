/*
 * Caps forwarding by testing both limits before adding to either counter, and counts records by
 * hopping between headers without reading frame contents.
 */
#include "ear/relay/relay_governor.h"

#include "base/byte_cursor.h"
#include "ear/capture/bpf_record.h"

namespace vek::ear {

bool RelayGovernor::admit(std::int64_t size, Clock::time_point now) {
  // Measured from windowStart without overflow: the distant past is always a
  // window ago.
  if (windowStart == Clock::time_point::min() || now - windowStart >= window) {
    windowStart = now;
    buffers = 0;
    bytes = 0;
  }
  if (buffers >= maxBuffers || bytes + size > maxBytes) return false;
  ++buffers;
  bytes += size;
  return true;
}

std::uint32_t RelayGovernor::frameCount(std::span<const std::uint8_t> buffer) {
  const base::ByteCursor cursor(buffer);
  std::uint32_t count = 0;
  std::size_t offset = 0;
  while (cursor.fits(offset, BPFRecordWalker::minHeader)) {
    const std::size_t headerLength = cursor.le16(offset + 16);
    // Besides rejecting a malformed header, this keeps the walk moving: a zero header length with
    // a zero capture length would otherwise add nothing to the offset.
    if (headerLength < BPFRecordWalker::minHeader) break;
    ++count;
    offset += BPFRecordWalker::wordAlign(headerLength + cursor.le32(offset + 8));
  }
  return count;
}

}  // namespace vek::ear
