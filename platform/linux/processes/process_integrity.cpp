#include "platform/linux/processes/process_integrity.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <string_view>

#include "base/expected.h"
#include "base/file_io.h"
#include "base/unique_fd.h"

namespace vek::platform {

namespace {

using IntegrityText::Mapping;

constexpr mode_t groupOrOtherWrite = 022;

// The kernel's query for one mapping (linux/fs.h from 6.11; Debian 12's headers
// predate it), asked on an open maps file.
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

// Why the query gave no answer: the kernel has none, or the map could not be read.
enum class QueryFailure : std::uint8_t { unsupported, unreadable };

base::Expected<std::vector<Mapping>, QueryFailure> queryExecutableMappings(int process) {
  // Opened afresh every time: an open maps file stays with the address space it
  // was opened on, which an exec replaces.
  const base::UniqueFd maps(::openat(process, "maps", O_RDONLY | O_CLOEXEC));
  if (!maps) return base::Unexpected(QueryFailure::unreadable);
  std::vector<Mapping> mappings;
  std::array<char, 4096> name{};
  std::uint64_t from = 0;
  while (true) {
    ProcmapQuery query{};
    query.size = sizeof query;
    query.queryFlags = queryExecutable | queryCoveringOrNext;
    query.queryAddress = from;
    query.nameSize = static_cast<std::uint32_t>(name.size());
    query.nameAddress = reinterpret_cast<std::uintptr_t>(name.data());
    if (::ioctl(maps.get(), procmapQuery, &query) != 0) {
      if (errno == ENOENT) return mappings;  // no executable mapping above `from`
      if (errno == ENOTTY || errno == EINVAL) return base::Unexpected(QueryFailure::unsupported);
      return base::Unexpected(QueryFailure::unreadable);
    }
    mappings.push_back({.start = query.start,
                        .end = query.end,
                        .executable = true,
                        .major = query.major,
                        .minor = query.minor,
                        .inode = query.inode,
                        .path = query.nameSize > 0 ? std::string(name.data()) : std::string()});
    if (query.end <= from) return base::Unexpected(QueryFailure::unreadable);
    from = query.end;
  }
}

constexpr std::size_t maxStatusBytes = 16384;

// The status text of `process`. A held file is read with one call: a /proc text
// is made whole for each read, and a read that returns less than asked for has
// returned all of it.
base::Expected<std::string, int> statusOf(const ProcessFiles& process) {
  if (process.status < 0) return base::readFile<std::string>(process.folder, "status", maxStatusBytes);
  std::array<char, 4096> buffer{};
  ssize_t n = -1;
  do {
    n = ::pread(process.status, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Unexpected(errno);
  if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
  if (::lseek(process.status, 0, SEEK_SET) != 0) return base::Unexpected(errno);
  return base::readAll<std::string>(process.status, maxStatusBytes);
}

bool isKernelArea(std::string_view path) { return path == "[vdso]" || path == "[vsyscall]" || path == "[uprobes]"; }

bool sameFile(const struct stat& info, std::uint32_t major, std::uint32_t minor, std::uint64_t inode, DeviceMatch match) {
  if (info.st_ino != inode) return false;
  return match == DeviceMatch::inodeOnly || (::major(info.st_dev) == major && ::minor(info.st_dev) == minor);
}

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::optional<std::string> ownerProblem(const struct stat& info, const std::string& where) {
  if (info.st_uid != 0) return where + " is not root's";
  if ((info.st_mode & groupOrOtherWrite) != 0) return where + " is writable by others than root";
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Mapping>> executableMappings(int process, std::size_t maxTextBytes, MapSource source) {
  if (source == MapSource::query) {
    auto queried = queryExecutableMappings(process);
    if (queried) return std::move(*queried);
    if (queried.error() == QueryFailure::unreadable) return std::nullopt;
  }
  const auto text = base::readFile<std::string>(process, "maps", maxTextBytes);
  if (!text) return std::nullopt;
  auto mappings = IntegrityText::parseMaps(*text);
  if (!mappings) return std::nullopt;
  std::erase_if(*mappings, [](const Mapping& mapping) { return !mapping.executable; });
  return mappings;
}

std::optional<std::string> rootLibraryProblem(const std::string& path, std::uint32_t major, std::uint32_t minor,
                                              std::uint64_t inode, DeviceMatch match, int root) {
  if (!path.starts_with('/')) return "not a file: " + path;
  base::UniqueFd folder(root >= 0 ? ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                  : ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!folder || ::fstat(folder.get(), &info) != 0) return std::string("cannot look at /");
  if (auto problem = ownerProblem(info, "/")) return problem;
  std::string walked;
  std::size_t at = 1;
  while (true) {
    const std::size_t slash = path.find('/', at);
    const bool last = slash == std::string::npos;
    const std::string name = path.substr(at, last ? std::string::npos : slash - at);
    if (name.empty() || name == "." || name == "..") return "not a plain path: " + path;
    walked += "/" + name;
    base::UniqueFd next(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &info) != 0) return walked + " cannot be looked at";
    if (auto problem = ownerProblem(info, walked)) return problem;
    if (last) {
      if (!S_ISREG(info.st_mode)) return walked + " is not a regular file";
      if (!sameFile(info, major, minor, inode, match)) return walked + " is no longer the file that was mapped";
      return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode)) return walked + " is not a folder";
    folder = std::move(next);
    at = slash + 1;
  }
}

bool resolvesPathsAsWeDo(int process) {
  struct stat theirs {}, ours {};
  if (::fstatat(process, "ns/mnt", &theirs, 0) != 0 || ::stat("/proc/self/ns/mnt", &ours) != 0) return false;
  if (!sameObject(theirs, ours)) return false;
  if (::fstatat(process, "root", &theirs, 0) != 0 || ::stat("/", &ours) != 0) return false;
  return sameObject(theirs, ours);
}

bool mountsAreRootsDoing(int process) {
  struct stat theirs {}, ours {};
  if (::fstatat(process, "ns/user", &theirs, 0) != 0 || ::stat("/proc/self/ns/user", &ours) != 0) return false;
  return sameObject(theirs, ours);
}

std::optional<std::string> ProcessIntegrity::mappingProblem(int process, const Mapping& mapping, dev_t device,
                                                            ino_t inode) {
  if (isKernelArea(mapping.path)) return std::nullopt;
  if (mapping.inode == 0 || mapping.path.empty() || mapping.path.starts_with('[')) {
    return std::string("anonymous executable memory") + (mapping.path.empty() ? "" : " " + mapping.path);
  }
  // The own executable counts by its inode, which is what was hashed, even once
  // an update has replaced it at its path.
  if (mapping.inode == inode) {
    if (::major(device) == mapping.major && ::minor(device) == mapping.minor) return std::nullopt;
    // Some file systems show another device in the map than stat does (btrfs
    // subvolumes): the kernel's link to the mapped file settles it.
    std::array<char, 64> name{};
    std::snprintf(name.data(), name.size(), "map_files/%llx-%llx", static_cast<unsigned long long>(mapping.start),
                  static_cast<unsigned long long>(mapping.end));
    struct stat mapped {};
    if (::fstatat(process, name.data(), &mapped, 0) == 0 && mapped.st_dev == device && mapped.st_ino == inode) {
      return std::nullopt;
    }
  }
  if (mapping.path.ends_with(IntegrityText::deletedSuffix)) return "deleted code mapped: " + mapping.path;
  const Library library{mapping.major, mapping.minor, mapping.inode, mapping.path};
  {
    const std::lock_guard lock(mutex_);
    if (vetted_.contains(library)) return std::nullopt;
    ++librariesVetted_;
  }
  // A service manager's sandbox gives the checker a mount namespace of its own; a
  // process whose mounts only root could have made is then looked at through its
  // own root, where its paths mean what they mean to it.
  DeviceMatch match = DeviceMatch::exact;
  base::UniqueFd theirRoot;
  if (resolvesPathsAsWeDo(process)) {
    match = DeviceMatch::inodeOnly;
  } else if (mountsAreRootsDoing(process)) {
    theirRoot = base::UniqueFd(::openat(process, "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (theirRoot) match = DeviceMatch::inodeOnly;
  }
  if (auto problem =
          rootLibraryProblem(mapping.path, mapping.major, mapping.minor, mapping.inode, match, theirRoot.get())) {
    return "foreign code mapped: " + *problem;
  }
  const std::lock_guard lock(mutex_);
  if (vetted_.size() >= capacity) vetted_.clear();
  vetted_.insert(library);
  return std::nullopt;
}

std::optional<std::string> ProcessIntegrity::executableProblem(int process, dev_t device, ino_t inode) {
  std::array<char, 4096> target{};
  const ssize_t length = ::readlinkat(process, "exe", target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::string("executable path unreadable");
  const std::string path(target.data(), static_cast<std::size_t>(length));
  // Vetted once, like a library: only root could put another file at that path.
  const Library executable{::major(device), ::minor(device), static_cast<std::uint64_t>(inode), path};
  {
    const std::lock_guard lock(mutex_);
    if (vetted_.contains(executable)) return std::nullopt;
  }
  const DeviceMatch match = resolvesPathsAsWeDo(process) ? DeviceMatch::inodeOnly : DeviceMatch::exact;
  if (auto problem = rootLibraryProblem(path, ::major(device), ::minor(device), inode, match)) {
    return "executable not installed as root's: " + *problem;
  }
  const std::lock_guard lock(mutex_);
  if (vetted_.size() >= capacity) vetted_.clear();
  vetted_.insert(executable);
  return std::nullopt;
}

std::optional<std::string> ProcessIntegrity::problem(const ProcessFiles& process, dev_t device, ino_t inode) {
  // Status first: a tracer can change everything the other files describe.
  const auto statusText = statusOf(process);
  const auto status = statusText ? IntegrityText::parseStatus(*statusText) : std::nullopt;
  if (!status) return std::string("status unreadable");
  if (status->tracerPid != 0) return "traced by process " + std::to_string(status->tracerPid);

  const bool root = std::ranges::all_of(status->uids, [](std::uint32_t uid) { return uid == 0; });
  if (!root) {
    const auto auxv = base::readFile<std::string>(process.folder, "auxv", 4096);
    if (!auxv) return std::string("auxiliary vector unreadable");
    const auto secure = IntegrityText::secureExecution(
        std::span(reinterpret_cast<const std::uint8_t*>(auxv->data()), auxv->size()));
    if (!secure) return std::string("auxiliary vector unreadable");
    if (!*secure) return std::string("not in secure-execution mode");
    // Secure execution is what a set-group-id start gives, and a user can give the
    // bit to a copy of their own, in one of their own groups: only the installed
    // file, which no one but root can have put there, counts.
    if (auto problem = executableProblem(process.folder, device, inode)) return problem;
  }

  const auto mappings = executableMappings(process.folder, maxMapBytes);
  if (!mappings) return std::string("memory map unreadable");
  for (const Mapping& mapping : *mappings) {
    if (auto problem = mappingProblem(process.folder, mapping, device, inode)) return problem;
  }
  return std::nullopt;
}

std::uint64_t ProcessIntegrity::librariesVetted() const {
  const std::lock_guard lock(mutex_);
  return librariesVetted_;
}

}  // namespace vek::platform
