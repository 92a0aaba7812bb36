#include "contain-helper/default_environment.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "contain/terminate/contain_audit_log.h"
#include "contain/terminate/contain_ipv4.h"
#include "contain/terminate/contain_paths.h"
#include "platform/code_signing.h"
#include "platform/linux/linux_proc.h"

namespace vek::contain {

namespace {

// The whole file, unchecked: its Part of the helper checks what it reads.
std::optional<std::vector<std::uint8_t>> wholeFile(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  while (true) {
    auto chunk = base::readUpTo(fd.get(), 65536);
    if (!chunk) return std::nullopt;
    if (chunk->empty()) return bytes;
    bytes.insert(bytes.end(), chunk->begin(), chunk->end());
  }
}

}  // namespace

Environment defaultEnvironment() {
  const auto proc = std::make_shared<platform::LinuxProc>();
  const auto signing = platform::defaultContainSigning();
  return {
      .loadPolicy = [] { return ContainPolicy::load(std::string(ContainPaths::policy), 0); },
      .localIPs = [] { return ContainIPv4::localAddresses(); },
      .identity = [proc](std::int32_t pid) { return proc->identity(pid); },
      .path = [proc](std::int32_t pid) { return proc->path(pid); },
      .argv = [proc](std::int32_t pid) { return proc->argv(pid); },
      .listens = [proc](std::int32_t pid, std::int64_t port, const std::string& ip) { return proc->listens(pid, port, ip); },
      .signing = [signing](std::int32_t pid) { return signing->facts(pid); },
      .homeDirectory = [proc](std::uint32_t uid) { return proc->homeDirectory(uid); },
      .audit = [](const std::string& line) { return ContainAuditLog::append(line, std::string(ContainPaths::log), 0, true); },
      .pin = [](std::int32_t pid) -> std::optional<ProcessPin> {
        base::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!handle) return std::nullopt;
        return ProcessPin{pid, std::move(handle)};
      },
      .sendTerm = [](const ProcessPin& target) -> std::int32_t {
        if (::syscall(SYS_pidfd_send_signal, target.handle.get(), SIGTERM, nullptr, 0) == 0) return 0;
        return errno;
      },
      .selfPID = static_cast<std::int32_t>(::getpid()),
      .readWitness = [] { return wholeFile(std::string(ContainPaths::witness)); },
      .writeWitness = [](const std::vector<std::uint8_t>& bytes) { return writeRootFile(bytes, std::string(ContainPaths::witness)); },
      .now = [] { return std::chrono::system_clock::now(); },
  };
}

}  // namespace vek::contain
