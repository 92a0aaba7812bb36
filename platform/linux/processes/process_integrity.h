// ProcessIntegrity: whether a process of a hardened executable still counts as
// that code, that is whether nothing but its own executable and root's libraries
// can be running inside it:
// - the loader started it in secure-execution mode (AT_SECURE in its auxiliary
//   vector: LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT and the like were ignored, and the
//   process is not dumpable, so its user cannot attach to it), unless every one of
//   its user ids is root's: only root can start such a process, and root may;
//   and then its executable must be installed as a library is: root's and
//   writable by no one else, in root's folders (a user's copy, set-group-id to one
//   of the user's own groups, starts in that mode too);
// - nobody traces it (TracerPid 0 in its status);
// - every executable mapping is its own executable (same device and inode), or a
//   library that is root's and writable by no one else, in folders that are root's
//   and writable by no one else all the way up to "/", or one of the kernel's own
//   areas, "[vdso]", "[vsyscall]" and "[uprobes]" (only root places uprobes). Not
//   a deleted file, not a file in anyone else's folder, not anonymous memory
//   (which excludes code that generates code at run time).
// A library, once vetted, stays vetted by its device, inode and path: only root
// could put another file there or open the ones that are there to writing, so
// the check that runs on every message reads two small /proc files, asks the
// kernel for the executable mappings alone, and walks no folder twice.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/linux/processes/integrity_text.h"

namespace vek::platform {

// The /proc/<pid> folder of a process, and the files in it a caller may hold open
// for a check it makes again and again: each open one spares the check opening it.
// (Not its maps, which stay with the address space they were opened on: one the
// process may have left by executing a program while another process shares it.)
struct ProcessFiles {
  int folder = -1;
  // Its status, read from the start each time (a read answers afresh).
  int status = -1;
};

// Where the executable mappings of a process are read from.
enum class MapSource : std::uint8_t {
  // The kernel's answer to one query per executable mapping (Linux 6.11 on), or
  // the text where the kernel has no such query.
  query,
  // The memory-map text, every mapping formatted and parsed.
  text,
};

// The executable mappings of the process whose /proc/<pid> folder is open as
// `process`, in address order; none when they cannot be read, or the text is
// longer than `maxTextBytes`. Only the text lists "[vsyscall]", which is the
// kernel's and in no process's address space.
[[nodiscard]] std::optional<std::vector<IntegrityText::Mapping>> executableMappings(int process, std::size_t maxTextBytes,
                                                                                   MapSource source = MapSource::query);

class ProcessIntegrity {
 public:
  // Libraries remembered as vetted; a full memory starts again empty.
  static constexpr std::size_t capacity = 4096;
  // A memory map longer than this is not read (a program of ours has a few hundred
  // lines at most): the process does not count as its code.
  static constexpr std::size_t maxMapBytes = 4 << 20;

  // Nothing when the process `process`, whose executable is the file (`device`,
  // `inode`), may count as its code; else why not, e.g. "traced by process 42",
  // "not in secure-execution mode", "foreign code mapped: /tmp/x.so". Safe to call
  // from several threads at once, though not on one status file at once.
  [[nodiscard]] std::optional<std::string> problem(const ProcessFiles& process, dev_t device, ino_t inode);

  // How many times a library's folders were walked: the misses of the memory.
  [[nodiscard]] std::uint64_t librariesVetted() const;

 private:
  using Library = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::string>;

  // Nothing when the executable (`device`, `inode`) of the process is root's and
  // writable by no one else, in folders that are too, up to "/"; else why not.
  [[nodiscard]] std::optional<std::string> executableProblem(int process, dev_t device, ino_t inode);
  [[nodiscard]] std::optional<std::string> mappingProblem(int process, const IntegrityText::Mapping& mapping,
                                                          dev_t device, ino_t inode);

  mutable std::mutex mutex_;
  std::set<Library> vetted_;
  std::uint64_t librariesVetted_ = 0;
};

// How a mapping's device must compare with the device of the file at its path.
enum class DeviceMatch : std::uint8_t {
  // Equal: the path may name another file than the one mapped (another mount
  // namespace or root), and only the device and inode together tell them apart.
  exact,
  // Any: the path is looked up as the mapping's process looks it up (the same
  // mount namespace and root, or through its own root where only root made its
  // mounts), so it names the mapped file's place; the inode still has to match. Overlay file systems show the device of a layer
  // in the map and their own device to stat.
  inodeOnly,
};

// Nothing when the file at the absolute `path`, the file (`major`:`minor`,
// `inode`), is root's and writable by no one else, in folders that are root's and
// writable by no one else up to "/"; else why not. No link is followed. The path
// is looked up from the folder `root` when one is given (another process's root),
// else from this process's "/".
[[nodiscard]] std::optional<std::string> rootLibraryProblem(const std::string& path, std::uint32_t major,
                                                            std::uint32_t minor, std::uint64_t inode,
                                                            DeviceMatch match = DeviceMatch::exact, int root = -1);

// True when the process whose /proc folder is `process` resolves paths as the
// calling process does: the same mount namespace and the same root folder.
[[nodiscard]] bool resolvesPathsAsWeDo(int process);

// True when the process whose /proc folder is `process` lives in the calling
// process's user namespace: whatever is mounted where it looks, root mounted there
// (an unprivileged user's own namespace could lay any file over any path).
[[nodiscard]] bool mountsAreRootsDoing(int process);

}  // namespace vek::platform
