#include "platform/linux/processes/process_code_facts.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "base/file_io.h"
#include "platform/linux/processes/code_identity_registry.h"
#include "platform/linux/processes/proc_scan.h"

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
// has been read; else why not.
base::Expected<base::VEKSHA256::Digest, std::string> hashFileAsOf(int fd, const struct stat& before) {
  using base::Unexpected;
  if (!S_ISREG(before.st_mode)) return Unexpected(std::string("not a regular file"));
  // Before a byte is read: the size costs nothing to claim.
  if (before.st_size > maxExecutableBytes) return Unexpected(std::string("too large"));
  struct statfs where {};
  if (::fstatfs(fd, &where) != 0) return Unexpected(std::string("its file system cannot be looked at"));
  if (where.f_type == FUSE_SUPER_MAGIC) return Unexpected(std::string("on a FUSE file system"));
  const auto deadline = std::chrono::steady_clock::now() + hashTimeLimit;
  base::VEKSHA256 hash;
  std::array<std::uint8_t, 1 << 16> buffer{};
  off_t offset = 0;
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) return Unexpected(std::string("not read within the time limit"));
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(std::string("could not be read whole"));
    if (n == 0) break;
    hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
    // Grown since it was measured: not the version that was checked.
    if (offset > before.st_size) break;
  }
  const auto after = statOf(fd);
  if (!after || !sameContent(before, *after) || offset != before.st_size) {
    return Unexpected(std::string("changed while it was read"));
  }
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
  const auto group = ProcScan::keyedLine(text, "Tgid:");
  if (!group || group->size() != 1) return std::nullopt;
  return ProcScan::number<std::int32_t>((*group)[0]);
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

ExecutableVersion ExecutableVersion::of(const struct stat& info) {
  return {.device = info.st_dev,
          .inode = info.st_ino,
          .size = info.st_size,
          .modifiedNs = info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec,
          .changedNs = info.st_ctim.tv_sec * 1'000'000'000 + info.st_ctim.tv_nsec};
}

base::Expected<base::VEKSHA256::Digest, std::string> hashFile(int fd) {
  const auto before = statOf(fd);
  if (!before) return base::Unexpected(std::string("cannot be looked at"));
  return hashFileAsOf(fd, *before);
}

base::Expected<base::VEKSHA256::Digest, std::string> ExecutableDigests::digest(int fd) {
  const auto info = statOf(fd);
  if (!info) return base::Unexpected(std::string("cannot be looked at"));
  if (!S_ISREG(info->st_mode)) return base::Unexpected(std::string("not a regular file"));
  const ExecutableVersion version = ExecutableVersion::of(*info);
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = digests_.find(version); found != digests_.end()) return found->second;
    ++filesHashed_;
  }
  // Hashed outside the lock: one large binary must not hold up every other look-up.
  // A file that changes while it is read is refused, so the digest belongs to
  // exactly this version.
  const auto digest = hashFileAsOf(fd, *info);
  if (!digest) return digest;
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

namespace {

// The executable process `pid` runs, held open, and its digest by `digester`,
// taken while the process went on running it.
base::Expected<std::pair<RunningExecutable, base::VEKSHA256::Digest>, std::string> readRunning(
    std::int32_t pid, const Digester& digester) {
  auto running = RunningExecutable::open(pid);
  if (!running) return base::Unexpected(std::move(running).error());
  const auto digest = digester(running->fd());
  if (!digest) return base::Unexpected("the executable of process " + std::to_string(pid) + ": " + digest.error());
  if (!running->stillRunning()) {
    return base::Unexpected("process " + std::to_string(pid) + " ended or executed another file while being read");
  }
  return std::pair{*std::move(running), *digest};
}

}  // namespace

base::Expected<base::VEKSHA256::Digest, std::string> runningExecutableDigest(std::int32_t pid,
                                                                           const Digester& digester) {
  auto read = readRunning(pid, digester);
  if (!read) return base::Unexpected(std::move(read).error());
  return read->second;
}

base::Expected<base::CodeFacts, std::string> ProcessCodeFacts::codeOf(std::int32_t pid) {
  const auto registry = registry_();
  if (registry) return codeOf(pid, **registry);
  // No facts at all, rather than unsigned code: a refusal then says which file the
  // administrator has to mend.
  return base::Unexpected(registry.error());
}

base::Expected<base::CodeFacts, std::string> ProcessCodeFacts::codeOf(std::int32_t pid,
                                                                     const CodeIdentityRegistry& registry) {
  using base::Unexpected;
  auto read = readRunning(pid, digester_ ? digester_ : [this](int fd) { return digests_.digest(fd); });
  if (!read) return Unexpected(std::move(read).error());
  const RunningExecutable& running = read->first;
  const auto info = statOf(running.fd());
  if (!info) return Unexpected("the executable of process " + std::to_string(pid) + " cannot be looked at");
  auto entry = registry.find(read->second);
  if (!entry) return base::CodeFacts{};
  const ExecutableVersion version = ExecutableVersion::of(*info);
  {
    const std::lock_guard lock(mutex_);
    if (hardened_.size() >= ExecutableDigests::capacity && !hardened_.contains(version)) hardened_.clear();
    hardened_[version] = entry->hardened;
  }
  if (entry->hardened) {
    if (auto problem = integrity_.problem({.folder = running.process()}, info->st_dev, info->st_ino)) {
      return Unexpected("process " + std::to_string(pid) + " has no code facts: " + *problem);
    }
  }
  return std::move(entry->facts);
}

std::optional<base::CodeFacts> ProcessCodeFacts::facts(std::int32_t pid) {
  auto code = codeOf(pid);
  if (!code) return std::nullopt;
  return *std::move(code);
}

std::optional<std::string> ProcessCodeFacts::problemNow(const ProcessFiles& process, const ExecutableVersion& version) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = hardened_.find(version);
    if (found == hardened_.end() || !found->second) return std::nullopt;
  }
  return integrity_.problem(process, static_cast<dev_t>(version.device), static_cast<ino_t>(version.inode));
}

}  // namespace vek::platform
