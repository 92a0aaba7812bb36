// Whole reads and writes on a file descriptor: the loops every file and socket
// writer needs around short transfers and interrupted calls, written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace vek::base {

// The bytes of a text, for the byte-oriented calls below.
[[nodiscard]] inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes all of `data` to `fd`, going on after short writes and retrying
// interrupted ones; the errno of a write that fails otherwise.
[[nodiscard]] Expected<void, int> writeAll(int fd, std::span<const std::uint8_t> data);

// Reads up to `size` bytes from `fd`, retrying interrupted reads and stopping early
// at the end of the file; none when a read fails otherwise.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> readUpTo(int fd, std::size_t size);

}  // namespace vek::base
