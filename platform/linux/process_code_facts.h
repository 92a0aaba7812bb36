// ProcessCodeFacts: the code facts of a running process on Linux, the stand-in for
// asking the code-signing facility about a process: the registry entry of the
// executable the process really runs, found by the SHA-256 of its bytes.
//
// The executable is read through /proc/<pid>/exe, which opens the inode the process
// runs even when its path has since been replaced or deleted. /proc/<pid> is held
// open meanwhile: once that process has ended the directory reads nothing, even if
// the pid is reused, so checking after hashing that /proc/<pid>/exe still leads to
// the inode that was hashed proves the digest is that of the same process, which
// has neither ended nor executed another file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/expected.h"
#include "base/sha256.h"
#include "base/signing/code_requirement.h"
#include "base/unique_fd.h"

namespace vek::platform {

// The executable one process runs, held open.
class RunningExecutable {
 public:
  // The executable of the process `pid`; else why not, in words for a person, e.g.
  // "no process 42": for a pid at most 0, a process that is gone or has no
  // executable (a zombie, a kernel thread), a thread id that is not its process's
  // id (a thread is not a process, though /proc answers for it), and a process
  // whose executable this user may not read.
  [[nodiscard]] static base::Expected<RunningExecutable, std::string> open(std::int32_t pid);

  // The executable, open for reading at its start.
  [[nodiscard]] int fd() const { return executable_.get(); }
  // True while the process still runs the file that was opened: it has neither
  // ended nor executed another file.
  [[nodiscard]] bool stillRunning() const;

 private:
  RunningExecutable(base::UniqueFd process, base::UniqueFd executable, dev_t device, ino_t inode);

  base::UniqueFd process_;     // /proc/<pid>
  base::UniqueFd executable_;  // /proc/<pid>/exe
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// The SHA-256 of all the bytes of the regular file `fd`, read from its start; none
// when it cannot be read whole or changes while being read.
[[nodiscard]] std::optional<base::VEKSHA256::Digest> hashFile(int fd);

// The digest of an open executable, none when it cannot be read whole.
using Digester = std::function<std::optional<base::VEKSHA256::Digest>(int fd)>;

// The digest, by `digester`, of the executable the process `pid` runs, when the
// process still runs that very file once it has been read; else why not, as
// RunningExecutable::open words it, or that it could not be read whole or the
// process ended or executed another file meanwhile.
[[nodiscard]] base::Expected<base::VEKSHA256::Digest, std::string> runningExecutableDigest(std::int32_t pid,
                                                                                         const Digester& digester);

// Digests of executables by file version, so that a binary is read once however
// often its processes are looked at. A version is the device, inode, size,
// modification and change times: writing to a file or replacing it gives a new
// version, and no one can set a change time back. Safe to share between threads.
class ExecutableDigests {
 public:
  // Versions kept; a full cache starts again empty.
  static constexpr std::size_t capacity = 1024;

  // The digest of the open regular file `fd`; none as for hashFile.
  [[nodiscard]] std::optional<base::VEKSHA256::Digest> digest(int fd);
  // How many times a file was read and hashed: the cache's misses.
  [[nodiscard]] std::uint64_t filesHashed() const;

 private:
  using Version = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

  mutable std::mutex mutex_;
  std::map<Version, base::VEKSHA256::Digest> digests_;
  std::uint64_t filesHashed_ = 0;
};

class ProcessCodeFacts {
 public:
  // The registry's bytes, or why they cannot be trusted.
  using RegistrySource = std::function<base::Expected<std::vector<std::uint8_t>, std::string>()>;
  using Digester = platform::Digester;

  // `registry` is read afresh on every look-up, so a change by the administrator
  // counts at once. Executables are hashed by `digester` when one is given, else
  // through this object's own cache.
  explicit ProcessCodeFacts(RegistrySource registry, Digester digester = {});

  // The code facts of the process `pid`: its executable's registry entry. An
  // executable the registry does not list, and every executable while the registry
  // cannot be read, is trusted or parsed, has facts without an anchor: unsigned
  // code, which satisfies no requirement. None when the executable cannot be
  // opened or read whole, or the process ends or executes another file meanwhile.
  [[nodiscard]] std::optional<base::CodeFacts> facts(std::int32_t pid);

  // How many times an executable was read and hashed through the own cache.
  [[nodiscard]] std::uint64_t executablesHashed() const { return digests_.filesHashed(); }

 private:
  RegistrySource registry_;
  Digester digester_;
  ExecutableDigests digests_;
};

}  // namespace vek::platform
