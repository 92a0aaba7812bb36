/*
 * Makes, checks and reads the Unix stream sockets that connections run over, and ties a socket to
 * the process at its other end. A service listens with listenAt or finds an inherited descriptor
 * with activatedSocket, while a client uses connectTo. Once switched on for a socket, credentials
 * and pidfds arrive in receiveSome as control messages beside the bytes. connectedPeer and
 * openProcessFiles take handles on the peer that outlast a reuse of its pid. Failures come back as
 * values, and no state is kept here between calls.
 */
#include "channel/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/number.h"
#include "base/root_file.h"

namespace vek::channel {

using base::Expected;
using base::Unexpected;

namespace {

// Newer than the C library's headers; the kernel this runs on has them (6.5 on).
constexpr int soPassPidfd = 76;
constexpr int soPeerPidfd = 77;
constexpr int scmPidfd = 0x04;
constexpr unsigned long pidfsMagic = 0x50494446;

// The path must fit sun_path together with its terminating zero: of the 108 bytes Linux gives, 107
// are usable. An empty path is refused because a leading zero byte does not name a file.
std::optional<sockaddr_un> addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool setFlag(int fd, int option, int value) {
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// Zero seconds means no limit, which is how connectTo lifts its own limit again.
bool setSendTimeout(int fd, std::chrono::seconds timeout) {
  const timeval limit{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The caller passes the error in, since building the text could change errno.
std::string errorText(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

using base::number;

}  // namespace

// socketPath does not check the name it is given. With no slash and no leading dot, a name that
// passes here stays a single entry of the runtime directory: "a.b-1" passes, "a/b" and ".." do
// not.
bool isServiceName(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

std::filesystem::path socketPath(const std::filesystem::path& runtimeDirectory, std::string_view serviceName) {
  return runtimeDirectory / (std::string(serviceName) + std::string(socketSuffix));
}

std::optional<std::string> runtimeDirectoryProblem(const std::filesystem::path& directory, bool create) {
  // A directory that already exists is no failure here; pathProblem judges it just as it does a
  // new one.
  if (create && ::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    return errorText("cannot create", directory, errno);
  }
  return base::RootFile::pathProblem(directory.string(), 0);
}

Expected<base::UniqueFd, std::string> listenAt(const std::filesystem::path& path) {
  const auto address = addressOf(path);
  if (!address) return Unexpected(path.string() + ": not a usable socket path");
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Unexpected(errorText("cannot make a socket for", path, errno));

  struct stat existing{};
  // lstat does not follow a symbolic link, so a link at the path is refused even when it leads to
  // a socket.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return Unexpected(path.string() + " exists and is not a socket");
    // bind fails on a path that exists, so an old socket file has to go first. A connection that
    // succeeds shows that someone still listens there, and then the file is left alone.
    base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto* generic = reinterpret_cast<const sockaddr*>(&*address);
    if (probe && ::connect(probe.get(), generic, sizeof *address) == 0) {
      return Unexpected(path.string() + ": the service is already being served");
    }
    // Left behind by a listener that has gone.
    ::unlink(path.c_str());
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return Unexpected(errorText("cannot bind", path, errno));
  }
  // Anyone may connect; the code requirement decides who gets an answer.
  if (::chmod(path.c_str(), 0666) != 0 || !passCredentials(fd.get()) || ::listen(fd.get(), SOMAXCONN) != 0) {
    // Kept before unlink, which may overwrite errno.
    const int error = errno;
    ::unlink(path.c_str());
    return Unexpected(errorText("cannot listen at", path, error));
  }
  return fd;
}

Expected<base::UniqueFd, int> connectTo(const std::filesystem::path& path) {
  const auto address = addressOf(path);
  if (!address) return Unexpected(ENAMETOOLONG);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Unexpected(errno);
  // Before connecting, so that the service's first byte already says who wrote it.
  if (!passPidfds(fd.get()) || !passCredentials(fd.get()) || !setSendTimeout(fd.get(), connectWait)) {
    return Unexpected(errno);
  }
  // On Linux the send timeout also bounds a blocking connect, which waits while the listener's
  // queue is full. The socket becomes non-blocking only afterwards, as otherwise connect would
  // fail at once instead of waiting.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return Unexpected(errno);
  if (!setSendTimeout(fd.get(), std::chrono::seconds(0)) || !setNonBlocking(fd.get())) return Unexpected(errno);
  return fd;
}

// A variable that is unset stays distinct from one that is set but empty, and the values are
// copied out of the environment.
ActivationEnvironment ActivationEnvironment::current() {
  auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return {.listenPid = read("LISTEN_PID"), .listenFds = read("LISTEN_FDS"), .listenFdNames = read("LISTEN_FDNAMES")};
}

// Descriptors are numbered from firstActivatedFd in the order of their names: with a count of 2
// and the names "a:b", the service "b" gets firstActivatedFd + 1. Without a matching name, only a
// lone descriptor that carries no real name is accepted.
std::optional<int> activatedSocket(const ActivationEnvironment& environment, pid_t self, std::string_view serviceName) {
  if (!environment.listenPid || !environment.listenFds) return std::nullopt;
  const auto pid = number<pid_t>(*environment.listenPid);
  const auto count = number<int>(*environment.listenFds);
  // The variables of a parent that started this process were not meant for it.
  if (!pid || *pid != self || !count || *count < 1 || *count > 1024) return std::nullopt;

  std::vector<std::string_view> names;
  if (environment.listenFdNames) {
    std::string_view rest = *environment.listenFdNames;
    // Empty fields are kept because the position decides the descriptor: "a::b" gives three names,
    // and "b" still stands for the third.
    while (true) {
      const auto colon = rest.find(':');
      names.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // Names that do not match the count cannot be paired with descriptors, so they are dropped and
    // the descriptors count as unnamed.
    if (names.size() != static_cast<std::size_t>(*count)) names.clear();
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == serviceName) return firstActivatedFd + static_cast<int>(i);
  }
  const bool unnamed = names.empty() || names[0].empty() || names[0] == "unknown";
  if (*count == 1 && unnamed) return firstActivatedFd;
  return std::nullopt;
}

// Each check rules out what the others let through: a listening TCP socket fails only on its
// family, a connected Unix stream only on SO_ACCEPTCONN.
bool isListeningUnixStream(int fd) {
  int type = 0;
  int listening = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  // getsockopt writes the length back, so it is set anew before each call.
  length = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) return false;
  sockaddr_storage address{};
  length = sizeof address;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX;
}

bool passPidfds(int fd) { return setFlag(fd, soPassPidfd, 1); }

bool stopPassingPidfds(int fd) { return setFlag(fd, soPassPidfd, 0); }

bool passCredentials(int fd) { return setFlag(fd, SO_PASSCRED, 1); }

// On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so it is set here.
bool configureAccepted(int fd) { return passCredentials(fd) && setNonBlocking(fd); }

// Only on pidfs does each process have an inode of its own. Elsewhere pidfds share an anonymous
// inode and different processes would get equal keys, so such a pidfd gives no key.
std::optional<ProcessKey> processKey(int pidfd) {
  struct statfs system{};
  struct stat info{};
  if (::fstatfs(pidfd, &system) != 0 || static_cast<unsigned long>(system.f_type) != pidfsMagic) return std::nullopt;
  if (::fstat(pidfd, &info) != 0) return std::nullopt;
  return ProcessKey{.device = info.st_dev, .inode = info.st_ino};
}

// Flags of 0 let fstatat follow the link to the namespace itself, whose device and inode identify
// it. Whatever cannot be looked at counts as a different namespace.
bool inOwnUserNamespace(int procfd) {
  struct stat theirs{};
  struct stat ours{};
  if (procfd < 0 || ::fstatat(procfd, "ns/user", &theirs, 0) != 0 || ::stat("/proc/self/ns/user", &ours) != 0) return false;
  return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

// Both answers come from the socket, so no pid is looked up that could have been reused meanwhile.
// The returned handles own the pidfd; procfd and status stay invalid until openProcessFiles.
std::optional<PeerProcess> connectedPeer(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) return std::nullopt;
  int pidfd = -1;
  length = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, soPeerPidfd, &pidfd, &length) != 0 || pidfd < 0) return std::nullopt;
  PeerProcess peer{.identity = {.pid = credentials.pid, .uid = credentials.uid, .gid = credentials.gid},
                   .handles = {.pidfd = base::UniqueFd(pidfd), .procfd = {}}};
  return peer;
}

// A size of 0 for a non-empty buffer means the peer has closed its end. Passed descriptors make
// the whole read fail, even though its bytes have already left the socket.
Expected<Received, ReceiveFault> receiveSome(int fd, std::span<std::uint8_t> into) {
  // Room for a pidfd and credentials; descriptors a peer passes overflow it, which
  // is refused below either way.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) * 4> control{};
  while (true) {
    iovec vector{.iov_base = into.data(), .iov_len = into.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    // Close-on-exec is set as the descriptors arrive, leaving no moment in which another thread's
    // exec could inherit them.
    const ssize_t n = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Unexpected(ReceiveFault::nothingYet);
      return Unexpected(ReceiveFault::failed);
    }

    Received received{.size = static_cast<std::size_t>(n)};
    // Truncated control data counts as passed descriptors, because what did not fit can no longer
    // be examined.
    bool passedFds = (header.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred credentials{};
        // Copied out rather than read through a cast pointer, since the data need not be aligned
        // for the type.
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        received.writerPid = credentials.pid;
        received.writerUid = credentials.uid;
      } else if (c->cmsg_type == scmPidfd && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int pidfd = -1;
        std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
        received.writerPidfd.reset(pidfd);
      } else if (c->cmsg_type == SCM_RIGHTS) {
        // cmsg_len includes the header, so that is taken off first: 8 bytes of data are two
        // descriptors. They are already open in this process and would leak if not closed.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int passed = -1;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
          ::close(passed);
        }
        passedFds = true;
      }
    }
    // Decided only after the loop, so that every descriptor found has been closed or has an owner.
    if (passedFds) return Unexpected(ReceiveFault::unexpectedFds);
    return received;
  }
}

std::size_t unreadBytes(int fd) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<std::size_t>(count);
}

// Returns how much the socket took, which may be less than offered; the caller sends the rest
// later. 0 means that it is full for now, not that it failed.
Expected<std::size_t, int> sendSome(int fd, std::span<const iovec> pieces) {
  while (true) {
    msghdr header{};
    header.msg_iov = const_cast<iovec*>(pieces.data());
    // sendmsg refuses more than IOV_MAX pieces, so the surplus is left for a later call.
    header.msg_iovlen = std::min<std::size_t>(pieces.size(), IOV_MAX);
    const ssize_t n = ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return Unexpected(errno);
  }
}

// The limit is kept between 0 and 60 seconds, so a negative one returns at once where poll would
// wait for ever. The result is dropped: the next sendSome tells whether there is room.
void waitWritable(int fd, std::chrono::milliseconds timeout) {
  pollfd watched{.fd = fd, .events = POLLOUT, .revents = 0};
  (void)::poll(&watched, 1, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 60'000)));
}

// The order matters: a check made before the open would leave time for the process to end and its
// pid to pass to another.
base::UniqueFd openProcessDirectory(std::int32_t pid, int pidfd) {
  if (pid <= 0 || pidfd < 0) return {};
  const std::string path = "/proc/" + std::to_string(pid);
  base::UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Still running after the open: the pid named the peer when it was opened.
  if (!directory || processEnded(pidfd)) return {};
  return directory;
}

void openProcessFiles(PeerProcess& peer) {
  peer.handles.procfd = openProcessDirectory(peer.identity.pid, peer.handles.pidfd.get());
  // Opened relative to procfd, not by pid, so it belongs to the same process as the directory.
  if (peer.handles.procfd) peer.handles.status.reset(::openat(peer.handles.procfd.get(), "status", O_RDONLY | O_CLOEXEC));
}

// Needs a valid pidfd: poll skips a negative one and returns 0, which would read as still running.
bool processEnded(int pidfd) {
  pollfd watched{.fd = pidfd, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&watched, 1, 0);
  return ready != 0;  // readable once it has ended; an error counts as ended
}

}  // namespace vek::channel
