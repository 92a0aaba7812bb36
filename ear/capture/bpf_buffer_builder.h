// BPFBufferBuilder: writes records in the capture-buffer layout, filling one buffer
// of a fixed capacity. Each record takes its 18-byte header plus its capture length,
// rounded up to a multiple of 4; the buffer's bytes end where the last frame ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vek::ear {

class BPFBufferBuilder {
 public:
  // The largest buffer the capture device hands out.
  static constexpr std::size_t defaultCapacity = 262144;

  explicit BPFBufferBuilder(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}

  // The space a record of `captureLength` frame bytes takes in a buffer.
  static std::size_t recordSpace(std::size_t captureLength);

  // Appends one record when it fits; false (and nothing written) when it does not.
  [[nodiscard]] bool append(std::int32_t seconds, std::int32_t microseconds, std::uint32_t originalLength,
                            std::span<const std::uint8_t> frame);

  bool empty() const { return bytes_.empty(); }
  std::size_t recordCount() const { return records_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Hands out the buffer and starts an empty one.
  std::vector<std::uint8_t> take();

 private:
  std::size_t capacity_;
  std::size_t used_ = 0;  // where the next record starts
  std::size_t records_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vek::ear
