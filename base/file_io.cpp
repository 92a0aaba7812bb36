#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/unique_fd.h"

namespace vek::base {

namespace {

// The first buffer for a file whose size the kernel does not report (/proc texts
// say 0): one page holds most of them.
constexpr std::size_t firstBuffer = 4096;

}  // namespace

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

namespace {

// Reads `fd` to its end into one buffer, at most `limit` bytes; `size` is the
// length the file reported, 0 when unknown.
template <typename Bytes>
Expected<Bytes, int> readToEnd(int fd, std::size_t limit, std::uint64_t size) {
  if (size > limit) return Unexpected(EFBIG);
  // One byte past the limit is asked for, so that a file of exactly `limit` bytes
  // is told from a longer one; a file of known size is read into one buffer of its
  // size and that byte.
  const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  const std::size_t first = size > 0 ? static_cast<std::size_t>(size) + 1 : firstBuffer;
  Bytes bytes;
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (filled == most) return Unexpected(EFBIG);
      bytes.resize(std::min(std::max(first, filled * 2), most));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return Unexpected(EFBIG);
  bytes.resize(filled);
  return bytes;
}

}  // namespace

template <typename Bytes>
Expected<Bytes, int> readAll(int fd, std::size_t limit) {
  struct stat info{};
  const bool sized = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
  return readToEnd<Bytes>(fd, limit, sized ? static_cast<std::uint64_t>(info.st_size) : 0);
}

template <typename Bytes>
Expected<Bytes, int> readFile(int folder, const std::string& name, std::size_t limit) {
  const UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Unexpected(errno);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return Unexpected(errno);
  if (!S_ISREG(info.st_mode)) return Unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  return readToEnd<Bytes>(fd.get(), limit, static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)));
}

template <typename Bytes>
Expected<Bytes, int> readFile(const std::string& path, std::size_t limit) {
  return readFile<Bytes>(AT_FDCWD, path, limit);
}

std::string readFailureText(int error) {
  if (error == EFBIG) return "too large";
  if (error == EINVAL) return "not a regular file";
  return std::strerror(error);
}

template Expected<std::vector<std::uint8_t>, int> readAll(int, std::size_t);
template Expected<std::string, int> readAll(int, std::size_t);
template Expected<std::vector<std::uint8_t>, int> readFile(int, const std::string&, std::size_t);
template Expected<std::string, int> readFile(int, const std::string&, std::size_t);
template Expected<std::vector<std::uint8_t>, int> readFile(const std::string&, std::size_t);
template Expected<std::string, int> readFile(const std::string&, std::size_t);

}  // namespace vek::base
