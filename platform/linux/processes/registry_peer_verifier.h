// The production check of a connection's peer on Linux: LinuxPeerVerifier over the
// code-identity registry, which is trusted only under the root-owned-file rules.
// Chosen by a program's entry; the channel itself never reaches for it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "channel/peer_verifier.h"
#include "platform/linux/processes/code_identity_registry.h"
#include "platform/linux/processes/process_code_facts.h"

namespace vek::platform {

// Every check asks the registry at `registryPath` (parsed again only once the file
// has changed; the executables' digests are cached), so an administrator's change
// counts from the next caller on. While the registry cannot be trusted no peer has
// code facts, and every requirement refuses. A peer running hardened code is
// looked at again on every message (ProcessIntegrity).
[[nodiscard]] std::shared_ptr<channel::PeerVerifier> registryPeerVerifier(
    std::string registryPath = std::string(CodeIdentityRegistry::path));

// The per-message question of a verifier over `facts`: nothing while `peer` may
// still count as the code it was verified as, else why not.
[[nodiscard]] std::optional<std::string> stillCountsAs(ProcessCodeFacts& facts, const channel::PeerProcess& peer,
                                                       const channel::ExecutableIdentity& identity);

}  // namespace vek::platform
