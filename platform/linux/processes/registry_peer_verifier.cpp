#include "platform/linux/processes/registry_peer_verifier.h"

#include <utility>

#include "channel/linux_peer_verifier.h"
#include "platform/linux/processes/cached_registry.h"
#include "platform/linux/processes/process_code_facts.h"

namespace vek::platform {

std::shared_ptr<channel::PeerVerifier> registryPeerVerifier(std::string registryPath) {
  auto registry = std::make_shared<CachedRegistry>(std::move(registryPath), 0);
  // One digest cache, one parsed registry and one memory of vetted libraries for
  // every connection that uses this verifier.
  auto facts = std::make_shared<ProcessCodeFacts>([registry] { return registry->current(); });
  return std::make_shared<channel::LinuxPeerVerifier>(
      [facts](std::int32_t pid) { return facts->codeOf(pid); },
      [facts](const channel::PeerProcess& peer, const channel::ExecutableIdentity& identity) {
        return stillCountsAs(*facts, peer, identity);
      });
}

std::optional<std::string> stillCountsAs(ProcessCodeFacts& facts, const channel::PeerProcess& peer,
                                         const channel::ExecutableIdentity& identity) {
  const ExecutableVersion version{.device = identity.device,
                                  .inode = identity.inode,
                                  .size = identity.size,
                                  .modifiedNs = identity.modifiedNs,
                                  .changedNs = identity.changedNs};
  // Without the folder opened for this very process (the connection opens one for
  // every peer) nothing can be read, and hardened code does not count.
  return facts.problemNow({.folder = peer.handles.procfd.get(), .status = peer.handles.status.get()}, version);
}

}  // namespace vek::platform
