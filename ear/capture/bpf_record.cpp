#include "ear/capture/bpf_record.h"

#include <algorithm>

#include "base/byte_cursor.h"

namespace vek::ear::BPFRecordWalker {

Walk walk(std::span<const std::uint8_t> buffer, std::optional<std::size_t> count) {
  const base::ByteCursor bytes(buffer.first(std::min(buffer.size(), count.value_or(buffer.size()))));
  const std::size_t limit = bytes.size();
  Walk result;
  std::size_t offset = 0;
  while (offset < limit) {
    if (!bytes.fits(offset, minHeader)) break;
    const std::size_t headerLength = bytes.le16(offset + 16);
    const std::uint32_t captureLength = bytes.le32(offset + 8);
    const std::uint32_t originalLength = bytes.le32(offset + 12);
    if (headerLength < minHeader || originalLength < captureLength) break;
    const auto frame = offset + headerLength;
    if (!bytes.fits(frame, captureLength)) break;
    const auto frameBytes = bytes.bytes(frame, captureLength);
    result.records.push_back(BPFRecord{
        .seconds = bytes.le32Signed(offset),
        .microseconds = bytes.le32Signed(offset + 4),
        .captureLength = captureLength,
        .originalLength = originalLength,
        .frame = {frameBytes.begin(), frameBytes.end()},
    });
    offset += wordAlign(headerLength + captureLength);
  }
  result.malformed = offset < limit;
  return result;
}

}  // namespace vek::ear::BPFRecordWalker
