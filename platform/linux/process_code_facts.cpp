#include "platform/linux/process_code_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <utility>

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

}  // namespace

RunningExecutable::RunningExecutable(base::UniqueFd process, base::UniqueFd executable, dev_t device, ino_t inode)
    : process_(std::move(process)), executable_(std::move(executable)), device_(device), inode_(inode) {}

std::optional<RunningExecutable> RunningExecutable::open(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid);
  base::UniqueFd process(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process) return std::nullopt;
  // O_NONBLOCK: should the link ever lead to something other than a regular file,
  // opening it must not wait.
  base::UniqueFd executable(::openat(process.get(), "exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const auto info = executable ? statOf(executable.get()) : std::nullopt;
  if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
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

std::optional<base::CodeFacts> ProcessCodeFacts::facts(std::int32_t pid) {
  const auto running = RunningExecutable::open(pid);
  if (!running) return std::nullopt;
  const auto digest = digester_ ? digester_(running->fd()) : digests_.digest(running->fd());
  if (!digest || !running->stillRunning()) return std::nullopt;

  const auto bytes = registry_();
  if (!bytes) return base::CodeFacts{};
  const auto registry = CodeIdentityRegistry::parse(*bytes);
  if (!registry) return base::CodeFacts{};
  return registry->find(*digest).value_or(base::CodeFacts{});
}

}  // namespace vek::platform
