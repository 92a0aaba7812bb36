// The production check of a connection's peer on Linux: LinuxPeerVerifier over the
// code-identity registry, which is trusted only under the root-owned-file rules.
// Chosen by a program's entry; the channel itself never reaches for it.
#pragma once

#include <memory>
#include <string>

#include "channel/peer_verifier.h"
#include "platform/linux/code_identity_registry.h"

namespace vek::platform {

// Every check reads the registry at `registryPath` afresh (the executables' digests
// are cached), so an administrator's change counts from the next caller on. While
// the registry cannot be trusted no peer has code facts, and every requirement
// refuses.
[[nodiscard]] std::shared_ptr<channel::PeerVerifier> registryPeerVerifier(
    std::string registryPath = std::string(CodeIdentityRegistry::path));

}  // namespace vek::platform
