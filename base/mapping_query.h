// queryMapping: one mapping of another process's address space, asked of the
// kernel through that process's open /proc/<pid>/maps file (PROCMAP_QUERY, Linux
// 6.11 on), without formatting or parsing the whole map. An open maps file stays
// with the address space the process had when it was opened: once the process
// has executed a program or ended, every query through it fails with ESRCH.
#pragma once

#include <cstdint>
#include <span>

#include "base/expected.h"

namespace vek::base {

struct MappingQuery {
  std::uint64_t address = 0;
  // The first mapping at or above `address` rather than the one covering it.
  bool orNext = false;
  // Executable mappings only.
  bool executable = false;
  // Where the mapping's path goes (none: not asked for); cut to its size.
  std::span<char> name;
};

struct MappingAnswer {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t inode = 0;  // 0: not a file's
  std::size_t nameSize = 0;  // of the path written into the query's `name`, its NUL included; 0: none
};

// The mapping asked for; else the errno: ENOENT no such mapping, ENOTTY or EINVAL a
// kernel without the query, ESRCH an address space gone (see above), EACCES and
// the like a map that may not be read.
[[nodiscard]] Expected<MappingAnswer, int> queryMapping(int maps, const MappingQuery& query);

}  // namespace vek::base
