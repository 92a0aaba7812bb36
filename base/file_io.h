// Whole reads and writes on files and descriptors: the loops every file and socket
// reader or writer needs around short transfers and interrupted calls, written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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
// at the end of the file; none when a read fails otherwise. For a prefix of a file;
// whole files are read by readFile.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> readUpTo(int fd, std::size_t size);

// The whole file at `path`, as bytes (std::vector<std::uint8_t>) or as a text
// (std::string). Every file a program reads whole goes through here with a limit
// the caller states: a longer file is refused with EFBIG and nothing of it is
// kept, so that no file, however large or however much it grows while it is read,
// makes a reader hold more than its limit. Only a regular file is read (a /proc
// text is one): a folder fails with EISDIR, a FIFO or a device with EINVAL, and
// neither is ever waited on. Otherwise the failure is the errno of the call that
// failed (ENOENT: no such file). The buffer grows as the bytes arrive, so a small
// /proc text costs a small buffer whatever the limit.
template <typename Bytes = std::vector<std::uint8_t>>
[[nodiscard]] Expected<Bytes, int> readFile(const std::string& path, std::size_t limit);

// The same for the file `name` below the open folder `folder` (a /proc/<pid>
// folder held open, for example), so that the file read is the one in that folder
// however paths change meanwhile.
template <typename Bytes = std::vector<std::uint8_t>>
[[nodiscard]] Expected<Bytes, int> readFile(int folder, const std::string& name, std::size_t limit);

// The rest of what the open descriptor `fd` gives until its end, under the same
// limit: for a file its caller has opened and checked itself, or standard input.
template <typename Bytes = std::vector<std::uint8_t>>
[[nodiscard]] Expected<Bytes, int> readAll(int fd, std::size_t limit);

// The short text of a readFile failure: "too large" for EFBIG, "not a regular
// file" for EINVAL, else the system's text of the errno.
[[nodiscard]] std::string readFailureText(int error);

}  // namespace vek::base
