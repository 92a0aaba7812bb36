#include "platform/linux/registry_peer_verifier.h"

#include <utility>

#include "channel/linux_peer_verifier.h"
#include "base/root_file.h"
#include "platform/linux/process_code_facts.h"

namespace vek::platform {

std::shared_ptr<channel::PeerVerifier> registryPeerVerifier(std::string registryPath) {
  // One digest cache for every connection that uses this verifier.
  auto facts = std::make_shared<ProcessCodeFacts>([path = std::move(registryPath)] {
    return base::RootFile::read(path, 0, CodeIdentityRegistry::maxBytes);
  });
  return std::make_shared<channel::LinuxPeerVerifier>([facts](std::int32_t pid) { return facts->facts(pid); });
}

}  // namespace vek::platform
