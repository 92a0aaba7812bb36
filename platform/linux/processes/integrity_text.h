// IntegrityText: the /proc files that say whether code other than a process's own
// may be running inside it: the auxiliary vector (secure-execution mode), the
// status lines (tracer, user ids) and the memory map. Pure functions over the
// files' bytes, so that every odd line is handled in one tested place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vek::platform::IntegrityText {

// Entry types of the auxiliary vector (<elf.h>).
inline constexpr std::uint64_t auxNull = 0;
inline constexpr std::uint64_t auxSecure = 23;

// AT_SECURE of /proc/<pid>/auxv: (type, value) pairs of host-order 64-bit words up
// to the AT_NULL pair. True when its value is not 0. None when the vector is cut
// short, has no AT_NULL, or lacks AT_SECURE (every kernel of ours writes it).
[[nodiscard]] std::optional<bool> secureExecution(std::span<const std::uint8_t> auxv);

struct Status {
  std::int32_t tracerPid = 0;              // 0 when not traced
  std::array<std::uint32_t, 4> uids = {};  // real, effective, saved, file system

  friend bool operator==(const Status&, const Status&) = default;
};

// The "TracerPid:" and "Uid:" lines of /proc/<pid>/status; none when either is
// missing or malformed.
[[nodiscard]] std::optional<Status> parseStatus(std::string_view text);

// One line of /proc/<pid>/maps:
//   "start-end perms offset major:minor inode   path"
// with the addresses, offset and device in hexadecimal, the inode in decimal, and
// the path (spaces and all) running to the end of the line; empty for anonymous
// memory, "[name]" for the kernel's own areas, " (deleted)" after a file that is
// gone from its folder.
struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool executable = false;  // the "x" of the permissions
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t inode = 0;
  std::string path;

  friend bool operator==(const Mapping&, const Mapping&) = default;
};

[[nodiscard]] std::optional<Mapping> parseMapping(std::string_view line);

// Every line of a maps file; none when any line is malformed (the caller then
// knows nothing of what runs in the process). An empty text is an empty map.
[[nodiscard]] std::optional<std::vector<Mapping>> parseMaps(std::string_view text);

// The suffix the kernel puts after the path of a file that was deleted or replaced.
inline constexpr std::string_view deletedSuffix = " (deleted)";

}  // namespace vek::platform::IntegrityText
