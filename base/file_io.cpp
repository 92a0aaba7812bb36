/*
 * Repeats write and read until the requested length is through, an error occurs or, when reading,
 * the file ends.
 */
#include "base/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace vek::base {

Expected<void, int> writeAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call transferred nothing, so the same span is tried again.
      if (errno == EINTR) continue;
      return Unexpected(errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> readUpTo(int fd, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd, bytes.data() + filled, size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // the file shrank since it was measured
    filled += static_cast<std::size_t>(n);
  }
  // Drops the zero-filled tail that no read reached, so the size tells how much arrived.
  bytes.resize(filled);
  return bytes;
}

}  // namespace vek::base
