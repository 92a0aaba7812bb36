#include "ear/capture/bpf_buffer_builder.h"

#include "base/byte_cursor.h"
#include "ear/capture/bpf_record.h"

namespace vek::ear {

std::size_t BPFBufferBuilder::recordSpace(std::size_t captureLength) {
  return BPFRecordWalker::wordAlign(BPFRecordWalker::minHeader + captureLength);
}

bool BPFBufferBuilder::append(std::int32_t seconds, std::int32_t microseconds, std::uint32_t originalLength,
                              std::span<const std::uint8_t> frame) {
  const std::size_t space = recordSpace(frame.size());
  if (space > capacity_ - used_) return false;
  const std::size_t at = used_;
  bytes_.resize(at + BPFRecordWalker::minHeader + frame.size());
  const auto put = [&](std::size_t offset, auto value) {
    base::byte_order::store(bytes_.data() + at + offset, value, std::endian::little);
  };
  put(0, static_cast<std::uint32_t>(seconds));
  put(4, static_cast<std::uint32_t>(microseconds));
  put(8, static_cast<std::uint32_t>(frame.size()));
  put(12, originalLength);
  put(16, static_cast<std::uint16_t>(BPFRecordWalker::minHeader));
  std::copy(frame.begin(), frame.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at + BPFRecordWalker::minHeader));
  used_ = at + space;
  ++records_;
  return true;
}

std::vector<std::uint8_t> BPFBufferBuilder::take() {
  std::vector<std::uint8_t> out;
  out.swap(bytes_);
  used_ = 0;
  records_ = 0;
  return out;
}

}  // namespace vek::ear
