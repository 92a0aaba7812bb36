#include "channel/linux_peer_verifier.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "channel/unix_socket.h"

namespace vek::channel {

using base::Expected;
using base::Unexpected;

LinuxPeerVerifier::LinuxPeerVerifier(CodeFactsOf codeFacts, StillCountsAs stillCountsAs)
    : codeFacts_(std::move(codeFacts)), stillCountsAs_(std::move(stillCountsAs)) {}

std::optional<ExecutableIdentity> LinuxPeerVerifier::executableOf(const PeerProcess& peer) {
  auto identity = fileOf(peer);
  if (!identity || !stillCountsAs_ || *identity == ExecutableIdentity{}) return identity;
  if (stillCountsAs_(peer, *identity)) return std::nullopt;
  return identity;
}

std::optional<ExecutableIdentity> LinuxPeerVerifier::fileOf(const PeerProcess& peer) const {
  // Without a pidfd nothing read through the pid could be tied to this peer.
  const int pidfd = peer.handles.pidfd.get();
  const int procfd = peer.handles.procfd.get();
  const std::int32_t pid = peer.identity.pid;
  if (pidfd < 0 || pid <= 0) return std::nullopt;
  struct stat info{};
  // The process directory opened for this very process fails every look-up once
  // it has ended, so one call tells both; by pid, the pidfd must say afterwards
  // that the pid still named the peer when /proc was read.
  const bool bound = procfd >= 0;
  const int found = bound ? ::fstatat(procfd, "exe", &info, 0) : ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &info);
  ExecutableIdentity identity;
  if (found == 0) {
    identity = {.device = info.st_dev,
                .inode = info.st_ino,
                .size = info.st_size,
                .modifiedNs = info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec,
                .changedNs = info.st_ctim.tv_sec * 1'000'000'000 + info.st_ctim.tv_nsec};
    if (bound) return identity;
  } else if ((errno != EACCES && errno != EPERM) || peer.identity.uid != 0) {
    return std::nullopt;
  }
  if (processEnded(pidfd)) return std::nullopt;
  return identity;
}

Expected<ExecutableIdentity, std::string> LinuxPeerVerifier::verify(std::string_view requirement, const PeerProcess& peer) {
  const auto parsed = base::CodeRequirement::parse(requirement);
  if (!parsed) return Unexpected(std::string("requirement does not parse"));
  const auto before = fileOf(peer);
  if (!before) return Unexpected(std::string("peer is gone"));
  if (*before == ExecutableIdentity{}) return *before;  // a root peer, see the header
  if (!codeFacts_) return Unexpected(std::string("peer's code facts are unavailable"));
  const auto facts = codeFacts_(peer.identity.pid);
  if (!facts) return Unexpected("peer's code facts are unavailable: " + facts.error());
  // The facts were read by pid: they are the peer's only if it still runs the same
  // file now.
  if (executableOf(peer) != before) return Unexpected(std::string("peer changed while it was checked"));
  if (!parsed->satisfiedBy(*facts)) return Unexpected(std::string("peer's code does not satisfy the requirement"));
  return *before;
}

std::shared_ptr<PeerVerifier> factlessPeerVerifier() { return std::make_shared<LinuxPeerVerifier>(nullptr); }

}  // namespace vek::channel
