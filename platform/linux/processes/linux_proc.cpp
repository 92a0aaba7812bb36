#include "platform/linux/processes/linux_proc.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "contain/terminate/contain_text.h"
#include "platform/linux/network/netlink_dump.h"
#include "platform/linux/processes/proc_scan.h"
#include "platform/linux/processes/proc_text.h"
#include "platform/proc_facts.h"

namespace vek::platform {

namespace {

using contain::ContainProcIdentity;
using contain::ContainText::repairUTF8;

// The longest command name a process record holds.
constexpr std::size_t commBytes = 16;
// The exe link's buffer; a link that fills it may be cut short, so it is unreadable.
constexpr std::size_t pathBytes = 4096;
// The longest /proc texts read: stat and status lines (a status lists up to 65536
// supplementary groups), the command line (the kernel takes at most a quarter of
// the stack limit for arguments and environment), and the TCP tables (one line of
// about 150 bytes for every socket of the namespace).
constexpr std::size_t maxStatusText = 1 << 20;
constexpr std::size_t maxCommandLine = 8 << 20;
constexpr std::size_t maxTcpTable = 64 << 20;

class Directory {
 public:
  explicit Directory(DIR* dir) : dir_(dir) {}
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// /proc/<pid>, held open so that every file read through it belongs to the same
// process: once that process is gone the directory reads nothing, even if the pid
// has been given to another.
base::UniqueFd openProcess(std::int32_t pid) {
  if (pid <= 0) return base::UniqueFd(-1);
  const std::string path = "/proc/" + std::to_string(pid);
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The whole text of the file `name` below `dir` (AT_FDCWD for an absolute name), at
// most `limit` bytes; none when it cannot be read or is longer.
std::optional<std::string> readAt(int dir, const char* name, std::size_t limit) {
  auto text = base::readFile<std::string>(dir, name, limit);
  if (!text) return std::nullopt;
  return *std::move(text);
}

std::optional<std::int64_t> bootTime() {
  const auto text = readAt(AT_FDCWD, "/proc/stat", maxStatusText);
  return text ? ProcText::parseBootTime(*text) : std::nullopt;
}

// The descriptors of the process that are sockets, by descriptor number.
std::optional<std::vector<std::pair<int, std::uint64_t>>> socketDescriptors(int process) {
  const int fds = ::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return std::nullopt;
  const Directory listing(::fdopendir(fds));
  if (listing.get() == nullptr) {
    ::close(fds);
    return std::nullopt;
  }
  std::vector<std::pair<int, std::uint64_t>> sockets;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    int fd = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ptr != name.data() + name.size()) continue;
    char link[64] = {};
    const ssize_t n = ::readlinkat(::dirfd(listing.get()), entry->d_name, link, sizeof link);
    // A descriptor closed meanwhile, or a link too long to be a socket's.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    if (const auto inode = ProcText::socketInode(std::string_view(link, static_cast<std::size_t>(n)))) {
      sockets.emplace_back(fd, *inode);
    }
  }
  std::ranges::sort(sockets);
  return sockets;
}

// The inodes of the IPv6 TCP listeners of this process's network namespace that
// take IPv6 alone (IPV6_V6ONLY), from the kernel's socket diagnostics; none when
// the kernel does not say.
std::optional<std::unordered_set<std::uint64_t>> ipv6OnlyListeners() {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET6;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1U << TCP_LISTEN;
  std::unordered_set<std::uint64_t> only;
  const bool read = NetlinkDump::run(NETLINK_SOCK_DIAG, ask, [&](std::span<const std::uint8_t> datagram) -> std::optional<bool> {
    const auto chunk = ProcText::parseDiagDump(datagram);
    if (chunk.failed) return std::nullopt;
    only.insert(chunk.ipv6Only.begin(), chunk.ipv6Only.end());
    return chunk.done;
  });
  if (!read) return std::nullopt;
  return only;
}

// The file of the dynamic loader this system runs programs with (the one that
// loaded this program); none for a program without one.
std::optional<std::pair<dev_t, ino_t>> systemLoader() {
  const unsigned long base = ::getauxval(AT_BASE);
  Dl_info info{};
  if (base == 0 || ::dladdr(reinterpret_cast<void*>(base), &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  struct stat file {};
  if (::stat(info.dli_fname, &file) != 0) return std::nullopt;
  return std::pair{file.st_dev, file.st_ino};
}

// The loader's options that take a value, which comes as the next argument.
bool loaderOptionWithValue(std::string_view option) {
  return option == "--library-path" || option == "--preload" || option == "--audit" || option == "--argv0" ||
         option == "--inhibit-rpath" || option == "--glibc-hwcaps-prepend" || option == "--glibc-hwcaps-mask";
}

// For a process that runs the system's dynamic loader itself ("ld-linux... PROG
// ARGS"), the program it loaded: the first argument after the loader's options,
// taken from the process's working folder when relative, and only when a file of
// that path is mapped in the process. None otherwise, and for a process that runs
// anything else.
std::optional<std::string> loadedProgram(int process) {
  const auto loader = systemLoader();
  struct stat exe {};
  if (!loader || ::fstatat(process, "exe", &exe, 0) != 0 || exe.st_dev != loader->first || exe.st_ino != loader->second) {
    return std::nullopt;
  }
  const auto cmdline = readAt(process, "cmdline", maxCommandLine);
  if (!cmdline) return std::nullopt;
  const auto arguments = ProcText::splitCmdline(*cmdline);
  std::size_t at = 1;
  while (at < arguments.size() && arguments[at].starts_with("--")) at += loaderOptionWithValue(arguments[at]) ? std::size_t{2} : std::size_t{1};
  if (at >= arguments.size() || arguments[at].empty()) return std::nullopt;
  std::filesystem::path program(arguments[at]);
  if (program.is_relative()) {
    std::string cwd(pathBytes, '\0');
    const ssize_t n = ::readlinkat(process, "cwd", cwd.data(), cwd.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= cwd.size()) return std::nullopt;
    cwd.resize(static_cast<std::size_t>(n));
    program = std::filesystem::path(cwd) / program;
  }
  const std::string path = program.lexically_normal().string();
  // The kernel names each mapped file by its path: the program is one of them.
  const auto maps = readAt(process, "maps", maxTcpTable);
  if (!maps) return std::nullopt;
  bool mapped = false;
  ProcScan::forEachLine(*maps, [&](std::string_view line) {
    mapped = line.ends_with(" " + path);
    return mapped;
  });
  if (!mapped) return std::nullopt;
  return path;
}

}  // namespace

std::optional<ContainProcIdentity> LinuxProc::identity(std::int32_t pid) const {
  const base::UniqueFd process = openProcess(pid);
  if (!process.valid()) return std::nullopt;
  const auto statText = readAt(process.get(), "stat", maxStatusText);
  const auto statusText = readAt(process.get(), "status", maxStatusText);
  if (!statText || !statusText) return std::nullopt;
  const auto stat = ProcText::parseStat(*statText);
  const auto status = ProcText::parseStatus(*statusText);
  // A thread's id opens a /proc directory too, but names no process.
  if (!stat || !status || stat->pid != pid || status->tgid != pid) return std::nullopt;

  const auto boot = bootTime();
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (!boot || *boot < 0 || ticksPerSecond <= 0) return std::nullopt;
  const auto hz = static_cast<std::uint64_t>(ticksPerSecond);

  std::string comm = stat->comm.substr(0, std::min(stat->comm.find('\0'), commBytes));
  return ContainProcIdentity{
      .pid = pid,
      .uid = status->euid,
      .ruid = status->ruid,
      .svuid = status->suid,
      .startSec = static_cast<std::uint64_t>(*boot) + stat->startTicks / hz,
      .startUsec = stat->startTicks % hz * 1'000'000 / hz,
      .flags = (stat->flags & ProcText::kernelThreadFlag) != 0 ? ContainProcIdentity::systemProcessFlag : 0,
      .comm = repairUTF8(comm),
  };
}

std::optional<std::string> LinuxProc::path(std::int32_t pid) const {
  const base::UniqueFd process = openProcess(pid);
  if (!process.valid()) return std::nullopt;
  std::string buffer(pathBytes, '\0');
  const ssize_t n = ::readlinkat(process.get(), "exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  // Started through the dynamic loader, a program is judged as itself, not by the
  // loader's place among the system's files.
  if (auto program = loadedProgram(process.get())) return repairUTF8(*program);
  return repairUTF8(buffer);
}

std::optional<std::vector<std::string>> LinuxProc::argv(std::int32_t pid) const {
  const base::UniqueFd process = openProcess(pid);
  if (!process.valid()) return std::nullopt;
  const auto cmdline = readAt(process.get(), "cmdline", maxCommandLine);
  if (!cmdline) return std::nullopt;
  auto strings = ProcText::splitCmdline(*cmdline);
  if (strings.size() > maxArguments) return std::nullopt;
  for (auto& string : strings) string = repairUTF8(string);
  return strings;
}

std::optional<std::vector<LinuxProc::ListenSocket>> LinuxProc::listenSockets(std::int32_t pid) const {
  const base::UniqueFd process = openProcess(pid);
  if (!process.valid()) return std::nullopt;
  const auto descriptors = socketDescriptors(process.get());
  if (!descriptors) return std::nullopt;
  // The tables of this reader's own network namespace, not the process's: a
  // listener elsewhere serves no one at this host's addresses, and its sockets
  // are in none of these rows. tcp6 is absent where IPv6 is off.
  const auto tcp = readAt(AT_FDCWD, "/proc/self/net/tcp", maxTcpTable);
  if (!tcp) return std::nullopt;
  const auto tcp6 = readAt(AT_FDCWD, "/proc/self/net/tcp6", maxTcpTable);

  std::unordered_map<std::uint64_t, ListenSocket> listeners;
  for (const auto& listener : ProcText::parseTcpListeners(*tcp, false))
    listeners.emplace(listener.inode, listener.socket);
  if (tcp6) {
    const auto dualStack = ProcText::parseTcpListeners(*tcp6, true);
    // Asked only when some IPv6 listener could take IPv4 too.
    const bool ask = std::ranges::any_of(dualStack, [](const auto& listener) { return listener.alsoIPv4.has_value(); });
    const auto ipv6Only = ask ? ipv6OnlyListeners() : std::unordered_set<std::uint64_t>{};
    for (auto listener : dualStack) {
      // Without the kernel's word on IPV6_V6ONLY, an IPv6 listener stays one: no
      // process is terminated for what it might not serve.
      if (listener.alsoIPv4 && ipv6Only && !ipv6Only->contains(listener.inode)) {
        listener.socket.vflag |= ListenSocket::vflagIPv4;
        listener.socket.localAddr = *listener.alsoIPv4;
      }
      listeners.emplace(listener.inode, listener.socket);
    }
  }
  std::vector<ListenSocket> sockets;
  for (const auto& [fd, inode] : *descriptors) {
    if (const auto found = listeners.find(inode); found != listeners.end()) sockets.push_back(found->second);
  }
  return sockets;
}

std::int64_t LinuxProc::bootSec() const { return bootTime().value_or(0); }

std::optional<std::string> LinuxProc::homeDirectory(std::uint32_t uid) const {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
  constexpr std::size_t maxSize = 1 << 20;
  while (true) {
    std::string buffer(size, '\0');
    passwd entry{};
    passwd* result = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    if (error == EINTR) continue;
    if (error == ERANGE && size < maxSize) {
      size *= 2;
      continue;
    }
    if (error != 0 || result == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') return std::nullopt;
    return repairUTF8(entry.pw_dir);
  }
}

std::shared_ptr<contain::ContainProc> defaultContainProc() { return std::make_shared<LinuxProc>(); }

}  // namespace vek::platform
