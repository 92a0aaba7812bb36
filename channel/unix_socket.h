// The Linux transport under the connection facility: stream sockets named
// <runtime folder>/<service name>.sock in a folder only root may write, sockets
// handed over by the service manager (socket activation), the caller's identity as
// the kernel reports it, and reads that carry who wrote each piece of data.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "channel/peer_verifier.h"
#include "base/unique_fd.h"
#include "channel/wire.h"

namespace vek::channel {

inline constexpr std::string_view defaultRuntimeDirectory = "/run/vek";
inline constexpr std::string_view socketSuffix = ".sock";

// 1 to 100 characters, each an ASCII letter, digit, "." or "-", not starting with
// ".": a name that can only ever be one file in the runtime folder.
[[nodiscard]] bool isServiceName(std::string_view name);

// <runtimeDirectory>/<serviceName>.sock
[[nodiscard]] std::filesystem::path socketPath(const std::filesystem::path& runtimeDirectory, std::string_view serviceName);

// Nothing when `directory` is a directory (not a link to one) owned by root and
// writable by no one else, and so is every folder above it (a root-owned sticky
// folder such as /tmp excepted, see RootFile::pathProblem); otherwise the problem.
// With `create`, a missing folder is made first (mode 0755).
[[nodiscard]] std::optional<std::string> runtimeDirectoryProblem(const std::filesystem::path& directory, bool create);

// A socket listening at `path`, open to every user (who may talk is decided per
// connection). A socket file left by a process that has gone is replaced; one that
// still answers is not.
[[nodiscard]] base::Expected<base::UniqueFd, std::string> listenAt(const std::filesystem::path& path);

// A non-blocking socket connected to `path` that receives, with every piece of
// data, a pidfd and the credentials of the process that wrote it. Waits at most connectWait for a
// service whose queue of callers is full. The error is the errno.
[[nodiscard]] base::Expected<base::UniqueFd, int> connectTo(const std::filesystem::path& path);
inline constexpr std::chrono::seconds connectWait{10};

// What the service manager passes a socket-activated process in its environment.
struct ActivationEnvironment {
  std::optional<std::string> listenPid;      // LISTEN_PID
  std::optional<std::string> listenFds;      // LISTEN_FDS
  std::optional<std::string> listenFdNames;  // LISTEN_FDNAMES

  // This process's own environment.
  [[nodiscard]] static ActivationEnvironment current();

  friend bool operator==(const ActivationEnvironment&, const ActivationEnvironment&) = default;
};

// The first descriptor the service manager passes.
inline constexpr int firstActivatedFd = 3;

// The descriptor handed over for `serviceName`: the one of that name, or the only
// one when it is unnamed; none when the environment is not meant for `self` or
// holds no such descriptor.
[[nodiscard]] std::optional<int> activatedSocket(const ActivationEnvironment& environment, pid_t self,
                                                 std::string_view serviceName);

// True when `fd` is a listening Unix stream socket.
[[nodiscard]] bool isListeningUnixStream(int fd);

// Makes each piece of data read from connected socket `fd` carry a pidfd of its
// writer: a new descriptor for every read, so only until the writer is known.
[[nodiscard]] bool passPidfds(int fd);

// Makes each piece of data read from `fd` (for a listening socket: from every
// connection accepted from it) carry its writer's credentials; the kernel never
// merges the bytes of two writers into one read.
[[nodiscard]] bool passCredentials(int fd);

// Ends passPidfds for connected socket `fd`: its data carries the writer's
// credentials alone from the next read on.
[[nodiscard]] bool stopPassingPidfds(int fd);

// Readies a connection just accepted: non-blocking, and its data carries its
// writer's credentials (no pidfd: the caller's own came with the connection).
[[nodiscard]] bool configureAccepted(int fd);

// The process at the other end of connected socket `fd` when it connected (for a
// caller) or listened (for a service): pid, effective uid and gid, and its pidfd
// (its /proc folder is not opened yet). None without a pidfd: this kernel cannot
// say which process it was without a pid that may since have been reused.
[[nodiscard]] std::optional<PeerProcess> connectedPeer(int fd);

// One process, however its pid is reused: what the kernel's pidfd file system
// (Linux 6.9 on) gives each process, one inode for the life of the system.
struct ProcessKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const ProcessKey&, const ProcessKey&) = default;
};

// The process `pidfd` refers to; none when it is not a pidfd of the pidfd file
// system (an older kernel, whose pidfds cannot be told apart this way).
[[nodiscard]] std::optional<ProcessKey> processKey(int pidfd);

// True when the process whose /proc folder is `procfd` lives in this process's user
// namespace (false when that cannot be told).
[[nodiscard]] bool inOwnUserNamespace(int procfd);

// One read: how many bytes, and the process that wrote them.
struct Received {
  std::size_t size = 0;  // 0: the peer closed its end
  base::UniqueFd writerPidfd;  // invalid when the kernel attached none
  // The writer's pid and uid, in this process's pid namespace (0 for a writer it
  // cannot see), when the socket passes credentials. A pid names one process only
  // while that process lives: tied to one by a pidfd, or by a process known to be
  // alive from before the bytes were written until after they were read.
  std::optional<std::int32_t> writerPid;
  std::optional<std::uint32_t> writerUid;
};

enum class ReceiveFault : std::uint8_t {
  nothingYet,     // nothing to read now
  unexpectedFds,  // the peer passed descriptors, which no message of the protocol does
  failed,         // the socket failed; the peer is gone
};

// Reads up to into.size() bytes without waiting.
[[nodiscard]] base::Expected<Received, ReceiveFault> receiveSome(int fd, std::span<std::uint8_t> into);

// Bytes waiting to be read on connected socket `fd`.
[[nodiscard]] std::size_t unreadBytes(int fd);

// Writes what it can of `pieces` without waiting: how many bytes (0 when the
// socket is full); the errno when the peer is gone.
[[nodiscard]] base::Expected<std::size_t, int> sendSome(int fd, std::span<const iovec> pieces);
// Waits until `fd` can take more bytes or `timeout` has passed.
void waitWritable(int fd, std::chrono::milliseconds timeout);

// True once the process behind `pidfd` has ended (or the pidfd is not one).
[[nodiscard]] bool processEnded(int pidfd);

// /proc/<pid> of the process `pidfd` refers to, opened while it provably is that
// process (its pidfd says it still runs afterwards). Whatever is looked up through
// it fails once that process has ended, even when its pid is given to another;
// invalid when the process has already ended.
[[nodiscard]] base::UniqueFd openProcessDirectory(std::int32_t pid, int pidfd);

// Opens the peer's /proc/<pid> folder (openProcessDirectory) and its status file
// in it; what cannot be opened stays invalid.
void openProcessFiles(PeerProcess& peer);

}  // namespace vek::channel
