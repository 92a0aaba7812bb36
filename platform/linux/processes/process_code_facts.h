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
//
// An executable larger than maxExecutableBytes is never read, and hashing gives
// up after hashTimeLimit, so no caller can make a check cost more than that; a
// file on a FUSE file system is never read either, since its owner decides how
// long a read of it takes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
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
#include "platform/linux/processes/code_identity_registry.h"
#include "platform/linux/processes/process_integrity.h"

namespace vek::platform {

// Larger executables have no code facts; a sparse file of any size costs its
// owner nothing, and hashing it would cost the checker seconds per GiB.
inline constexpr std::int64_t maxExecutableBytes = std::int64_t{256} << 20;
// Hashing one executable gives up after this.
inline constexpr std::chrono::seconds hashTimeLimit{5};

// Which version of which file: writing to a file or replacing it gives a new
// version, and no one can set a change time back.
struct ExecutableVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;

  [[nodiscard]] static ExecutableVersion of(const struct stat& info);
  friend auto operator<=>(const ExecutableVersion&, const ExecutableVersion&) = default;
};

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
  // The process's /proc/<pid> folder.
  [[nodiscard]] int process() const { return process_.get(); }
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

// The SHA-256 of all the bytes of the regular file `fd`, read from its start; else
// why not: "too large" (over maxExecutableBytes, before a byte is read), on a FUSE
// file system, not read within hashTimeLimit, unreadable, or changed while read.
[[nodiscard]] base::Expected<base::VEKSHA256::Digest, std::string> hashFile(int fd);

// The digest of an open executable; else why it could not be read whole.
using Digester = std::function<base::Expected<base::VEKSHA256::Digest, std::string>(int fd)>;

// The digest, by `digester`, of the executable the process `pid` runs, when the
// process still runs that very file once it has been read; else why not, as
// RunningExecutable::open words it, the digester's reason, or that the process
// ended or executed another file meanwhile.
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

  // The digest of the open regular file `fd`; else why not, as for hashFile.
  [[nodiscard]] base::Expected<base::VEKSHA256::Digest, std::string> digest(int fd);
  // How many times a file was read and hashed: the cache's misses.
  [[nodiscard]] std::uint64_t filesHashed() const;

 private:
  mutable std::mutex mutex_;
  std::map<ExecutableVersion, base::VEKSHA256::Digest> digests_;
  std::uint64_t filesHashed_ = 0;
};

class ProcessCodeFacts {
 public:
  using Registry = std::shared_ptr<const CodeIdentityRegistry>;
  // The registry, or why it cannot be trusted or read.
  using RegistrySource = std::function<base::Expected<Registry, std::string>()>;
  using Digester = platform::Digester;

  // `registry` is asked on every look-up, so a change by the administrator counts
  // at once (CachedRegistry parses only a changed file). Executables are hashed by
  // `digester` when one is given, else through this object's own cache.
  explicit ProcessCodeFacts(RegistrySource registry, Digester digester = {});

  // The code facts of the process `pid`: its executable's registry entry. An
  // executable the registry does not list has facts without an anchor: unsigned
  // code, which satisfies no requirement. No facts at all, and why, while the
  // registry cannot be read or trusted, when the executable cannot be opened or
  // read whole, the process ends or executes another file meanwhile, or the entry
  // is hardened and the process may not count as its code (ProcessIntegrity).
  [[nodiscard]] base::Expected<base::CodeFacts, std::string> codeOf(std::int32_t pid);
  // The same against a registry already read: one reading for one question.
  [[nodiscard]] base::Expected<base::CodeFacts, std::string> codeOf(std::int32_t pid,
                                                                   const CodeIdentityRegistry& registry);
  // codeOf without the reason.
  [[nodiscard]] std::optional<base::CodeFacts> facts(std::int32_t pid);

  // For a process found by codeOf to run `version` of its executable: nothing
  // while it may still count as that code, else why not. Only versions registered
  // as hardened are looked at; the check is ProcessIntegrity's, cheap enough for
  // every message.
  [[nodiscard]] std::optional<std::string> problemNow(const ProcessFiles& process, const ExecutableVersion& version);

  // How many times an executable was read and hashed through the own cache.
  [[nodiscard]] std::uint64_t executablesHashed() const { return digests_.filesHashed(); }
  // How many times a library's folders were walked.
  [[nodiscard]] std::uint64_t librariesVetted() const { return integrity_.librariesVetted(); }

 private:
  RegistrySource registry_;
  Digester digester_;
  ExecutableDigests digests_;
  ProcessIntegrity integrity_;
  mutable std::mutex mutex_;
  // Whether each version last looked up was registered as hardened.
  std::map<ExecutableVersion, bool> hardened_;
};

}  // namespace vek::platform
