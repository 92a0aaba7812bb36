#include "base/mapping_query.h"

#include <sys/ioctl.h>

#include <cerrno>

namespace vek::base {

namespace {

// The kernel's struct procmap_query (linux/fs.h from 6.11; Debian 12's headers
// predate it).
struct ProcmapQuery {
  std::uint64_t size;
  std::uint64_t queryFlags;
  std::uint64_t queryAddress;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t flags;
  std::uint64_t pageSize;
  std::uint64_t offset;
  std::uint64_t inode;
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t nameSize;
  std::uint32_t buildIDSize;
  std::uint64_t nameAddress;
  std::uint64_t buildIDAddress;
};
constexpr unsigned long procmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr std::uint64_t queryExecutable = 0x04;
constexpr std::uint64_t queryCoveringOrNext = 0x10;

}  // namespace

Expected<MappingAnswer, int> queryMapping(int maps, const MappingQuery& query) {
  ProcmapQuery asked{};
  asked.size = sizeof asked;
  asked.queryFlags = (query.executable ? queryExecutable : 0) | (query.orNext ? queryCoveringOrNext : 0);
  asked.queryAddress = query.address;
  asked.nameSize = static_cast<std::uint32_t>(query.name.size());
  asked.nameAddress = query.name.empty() ? 0 : reinterpret_cast<std::uintptr_t>(query.name.data());
  if (::ioctl(maps, procmapQuery, &asked) != 0) return Unexpected(errno);
  return MappingAnswer{.start = asked.start,
                       .end = asked.end,
                       .major = asked.major,
                       .minor = asked.minor,
                       .inode = asked.inode,
                       .nameSize = asked.nameSize};
}

}  // namespace vek::base
