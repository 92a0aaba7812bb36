#include "contain-helper/default_environment.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>

#include "base/file_io.h"
#include "contain/isolation/host_isolation.h"
#include "contain/quarantine/neighbour_table.h"
#include "contain/quarantine/network_neighbourhood.h"
#include "contain/quarantine/quarantine_state.h"
#include "contain/service/contain_event.h"
#include "contain/service/process_runner.h"
#include "base/unique_fd.h"
#include "contain/terminate/contain_audit_log.h"
#include "contain/terminate/contain_ipv4.h"
#include "contain/terminate/contain_paths.h"
#include "contain/witness/contain_witness.h"
#include "platform/code_signing.h"
#include "platform/linux/processes/linux_proc.h"
#include "platform/linux/network/kernel_neighbours.h"
#include "platform/linux/network/network_interfaces.h"
#include "platform/linux/packet_filter/nft_anchor.h"

namespace vek::contain {

namespace {

// A state file whole, up to `limit` bytes; what it holds is checked by its reader.
StateFileBytes stateFile(std::string_view path, std::int64_t limit) {
  return base::readFile(std::string(path), static_cast<std::size_t>(limit));
}

std::set<std::string> ownHardwareAddresses() {
  std::set<std::string> texts;
  // Converted with the quarantine code's own formatter, as the neighbour table is, so addresses
  // from both sources compare as plain text.
  for (const std::uint64_t raw : platform::NetworkInterfaces::hardwareAddresses()) texts.insert(VEKQuarantine::macText(raw));
  return texts;
}

// The kernel's table, with the claims of the last hour added from `memory`, which
// only the service's serial queue touches, as it does every Environment member.
NeighbourTable neighbourTable(NeighbourMemory& memory) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& [ip, raw] : platform::KernelNeighbours::read()) pairs.emplace_back(std::move(ip), VEKQuarantine::macText(raw));
  return memory.observe(VEKQuarantine::neighbourTable(pairs), std::chrono::system_clock::now());
}

}  // namespace

Environment defaultEnvironment(base::Journal journal) {
  const auto proc = std::make_shared<platform::LinuxProc>();
  const auto signing = platform::defaultContainSigning();
  const auto memory = std::make_shared<NeighbourMemory>();
  return {
      .loadPolicy = [] { return ContainPolicy::load(std::string(ContainPaths::policy), 0); },
      .localIPs = [] { return ContainIPv4::localAddresses(); },
      .identity = [proc](std::int32_t pid) { return proc->identity(pid); },
      .path = [proc](std::int32_t pid) { return proc->path(pid); },
      .argv = [proc](std::int32_t pid) { return proc->argv(pid); },
      .listens = [proc](std::int32_t pid, std::int64_t port, const std::string& ip) { return proc->listens(pid, port, ip); },
      .signing = [signing](std::int32_t pid) { return signing->facts(pid); },
      .homeDirectory = [proc](std::uint32_t uid) { return proc->homeDirectory(uid); },
      .audit =
          [journal = std::move(journal)](const std::string& line) {
            const bool written = ContainAuditLog::append(line, std::string(ContainPaths::log), 0, true);
            journal(ContainEvent::journalEntry(line));
            if (!written) {
              journal({.priority = base::LogPriority::error,
                       .message = "audit log " + std::string(ContainPaths::log) + " not writable",
                       .fields = {{"VEK_EVENT", "audit-log-unwritable"}}});
            }
            return written;
          },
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
      .readWitness = [] { return stateFile(ContainPaths::witness, ContainWitness::maxFileBytes); },
      .writeWitness = [](const std::vector<std::uint8_t>& bytes) { return writeRootFile(bytes, std::string(ContainPaths::witness)); },
      .readQuarantine = [] { return stateFile(VEKQuarantine::statePath, VEKQuarantine::maxFileBytes); },
      .writeQuarantine = [](const std::vector<std::uint8_t>& bytes) {
        return writeRootFile(bytes, std::string(VEKQuarantine::statePath));
      },
      .arp = [memory] { return neighbourTable(*memory); },
      .gateways = [] { return platform::NetworkInterfaces::defaultGateways(); },
      .localMACs = ownHardwareAddresses,
      .pfctl = [](const std::vector<std::string>& arguments, const std::optional<std::string>& input) {
        auto result = run(std::string(platform::NftAnchor::pfctlPath), arguments, input);
        return std::pair<std::int32_t, std::string>(result.status, result.out + result.err);
      },
      .now = [] { return std::chrono::system_clock::now(); },
      .readIsolation = [] { return stateFile(VEKIsolation::statePath, VEKIsolation::maxFileBytes); },
      .writeIsolation = [](const std::optional<std::vector<std::uint8_t>>& bytes) {
        const std::string path(VEKIsolation::statePath);
        if (bytes) return writeRootFile(*bytes, path);
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
      },
      .keepAside = keepStateAside,
  };
}

}  // namespace vek::contain
