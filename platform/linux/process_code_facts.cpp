#include "platform/linux/process_code_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "base/file_io.h"
#include "platform/linux/code_identity_registry.h"

namespace vek::platform {

namespace {

std::optional<struct stat> statOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return info;
}

bool sameContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The digest of `fd` when its content is still that of `before` once every byte
// has been read.
std::optional<base::VEKSHA256::Digest> hashFileAsOf(int fd, const struct stat& before) {
  if (!S_ISREG(before.st_mode)) return std::nullopt;
  base::VEKSHA256 hash;
  std::array<std::uint8_t, 1 << 16> buffer{};
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  const auto after = statOf(fd);
  if (!after || !sameContent(before, *after) || offset != before.st_size) return std::nullopt;
  return hash.finish();
}

// The "Tgid:" of the status file in the /proc/<pid> folder `process`: the id of the
// process the task belongs to. None once the task has ended.
std::optional<std::int32_t> threadGroup(int process) {
  const base::UniqueFd status(::openat(process, "status", O_RDONLY | O_CLOEXEC));
  if (!status) return std::nullopt;
  // The line comes fourth, well inside the first page.
  const auto bytes = base::readUpTo(status.get(), 4096);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  constexpr std::string_view key = "\nTgid:";
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  std::int32_t group = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), group);
  if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '\n') return std::nullopt;
  return group;
}

}  // namespace

RunningExecutable::RunningExecutable(base::UniqueFd process, base::UniqueFd executable, dev_t device, ino_t inode)
    : process_(std::move(process)), executable_(std::move(executable)), device_(device), inode_(inode) {}

base::Expected<RunningExecutable, std::string> RunningExecutable::open(std::int32_t pid) {
  using base::Unexpected;
  const std::string name = std::to_string(pid);
  if (pid <= 0) return Unexpected("pid " + name + " is not a process");
  const std::string path = "/proc/" + name;
  base::UniqueFd process(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process) {
    if (errno == ENOENT) return Unexpected("no process " + name);
    return Unexpected("cannot open " + path + ": " + std::strerror(errno));
  }
  // /proc/<tid> answers for every thread, with the exe of its process; only the
  // thread whose id is the process's id stands for the process.
  const auto group = threadGroup(process.get());
  if (!group) return Unexpected("no process " + name);
  if (*group != pid) return Unexpected(name + " is a thread of process " + std::to_string(*group) + ", not a process");
  // O_NONBLOCK: should the link ever lead to something other than a regular file,
  // opening it must not wait.
  base::UniqueFd executable(::openat(process.get(), "exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!executable) {
    if (errno == ENOENT) return Unexpected("process " + name + " has no executable (it has ended, or is a kernel thread)");
    return Unexpected("cannot open the executable of process " + name + ": " + std::strerror(errno));
  }
  const auto info = statOf(executable.get());
  if (!info || !S_ISREG(info->st_mode)) return Unexpected("the executable of process " + name + " is not a regular file");
  return RunningExecutable(std::move(process), std::move(executable), info->st_dev, info->st_ino);
}

bool RunningExecutable::stillRunning() const {
  struct stat now {};
  return ::fstatat(process_.get(), "exe", &now, 0) == 0 && now.st_dev == device_ && now.st_ino == inode_;
}

std::optional<base::VEKSHA256::Digest> hashFile(int fd) {
  const auto before = statOf(fd);
  if (!before) return std::nullopt;
  return hashFileAsOf(fd, *before);
}

std::optional<base::VEKSHA256::Digest> ExecutableDigests::digest(int fd) {
  const auto info = statOf(fd);
  if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
  const Version version{info->st_dev,          info->st_ino,         info->st_size,        info->st_mtim.tv_sec,
                        info->st_mtim.tv_nsec, info->st_ctim.tv_sec, info->st_ctim.tv_nsec};
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = digests_.find(version); found != digests_.end()) return found->second;
    ++filesHashed_;
  }
  // Hashed outside the lock: one large binary must not hold up every other look-up.
  // A file that changes while it is read is refused, so the digest belongs to
  // exactly this version.
  const auto digest = hashFileAsOf(fd, *info);
  if (!digest) return std::nullopt;
  const std::lock_guard lock(mutex_);
  if (digests_.size() >= capacity) digests_.clear();
  digests_.emplace(version, *digest);
  return digest;
}

std::uint64_t ExecutableDigests::filesHashed() const {
  const std::lock_guard lock(mutex_);
  return filesHashed_;
}

ProcessCodeFacts::ProcessCodeFacts(RegistrySource registry, Digester digester)
    : registry_(std::move(registry)), digester_(std::move(digester)) {}

base::Expected<base::VEKSHA256::Digest, std::string> runningExecutableDigest(std::int32_t pid,
                                                                           const Digester& digester) {
  auto running = RunningExecutable::open(pid);
  if (!running) return base::Unexpected(std::move(running).error());
  const auto digest = digester(running->fd());
  if (!digest) return base::Unexpected("the executable of process " + std::to_string(pid) + " could not be read whole");
  if (!running->stillRunning()) {
    return base::Unexpected("process " + std::to_string(pid) + " ended or executed another file while being read");
  }
  return *digest;
}

std::optional<base::CodeFacts> ProcessCodeFacts::facts(std::int32_t pid) {
  const auto digest =
      runningExecutableDigest(pid, digester_ ? digester_ : [this](int fd) { return digests_.digest(fd); });
  if (!digest) return std::nullopt;

  const auto bytes = registry_();
  if (!bytes) return base::CodeFacts{};
  const auto registry = CodeIdentityRegistry::parse(*bytes);
  if (!registry) return base::CodeFacts{};
  return registry->find(*digest).value_or(base::CodeFacts{});
}

}  // namespace vek::platform
