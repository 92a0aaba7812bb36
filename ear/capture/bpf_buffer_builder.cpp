/*
 * Lays capture records one after another in a growing byte vector: append checks the padded size
 * against the capacity, writes the header and frame, and moves the start of the next record, while
 * take hands the bytes over and resets that state.
 */
#include "ear/capture/bpf_buffer_builder.h"

#include "ear/capture/bpf_record.h"

namespace vek::ear {

namespace {

void putLittleEndian(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::size_t BPFBufferBuilder::recordSpace(std::size_t captureLength) {
  return BPFRecordWalker::wordAlign(BPFRecordWalker::minHeader + captureLength);
}

bool BPFBufferBuilder::append(std::int32_t seconds, std::int32_t microseconds, std::uint32_t originalLength,
                              std::span<const std::uint8_t> frame) {
  const std::size_t space = recordSpace(frame.size());
  // used_ never passes capacity_, so the subtraction can't wrap.
  if (space > capacity_ - used_) return false;
  const std::size_t at = used_;
  // The resize also zero-fills the padding the previous record left: a first frame of 61 bytes
  // ends at 79 and the next record starts at 80.
  bytes_.resize(at + BPFRecordWalker::minHeader + frame.size());
  putLittleEndian(bytes_, at, static_cast<std::uint32_t>(seconds), 4);
  putLittleEndian(bytes_, at + 4, static_cast<std::uint32_t>(microseconds), 4);
  putLittleEndian(bytes_, at + 8, frame.size(), 4);
  putLittleEndian(bytes_, at + 12, originalLength, 4);
  putLittleEndian(bytes_, at + 16, BPFRecordWalker::minHeader, 2);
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
