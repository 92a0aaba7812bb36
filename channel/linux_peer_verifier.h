// LinuxPeerVerifier: the production check of a connection's peer on Linux. The
// requirement text is parsed and evaluated by the project's own requirement
// language against the code facts of the executable the peer runs; the
// executable's identity is its file version as seen through /proc/<pid>/exe.
//
// Every look at /proc/<pid> is followed by a check on the peer's pidfd that the
// process still exists: a pid cannot be reused while its process exists, so what
// was read belongs to the peer and never to a later process with the same pid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/signing/code_requirement.h"
#include "channel/peer_verifier.h"

namespace vek::channel {

// The code facts of the executable process `pid` runs; else why they cannot be
// established (the process ended, its executable could not be read whole, or it
// runs hardened code but may not count as it).
using CodeFactsOf = std::function<base::Expected<base::CodeFacts, std::string>(std::int32_t pid)>;

// Asked on every message, after the executable's identity: nothing while `peer`,
// which runs the executable `identity`, may still count as the code that was
// verified; else why not (a hardened program being traced, say).
using StillCountsAs = std::function<std::optional<std::string>(const PeerProcess& peer, const ExecutableIdentity& identity)>;

class LinuxPeerVerifier final : public PeerVerifier {
 public:
  explicit LinuxPeerVerifier(CodeFactsOf codeFacts, StillCountsAs stillCountsAs = {});

  // Refused: a text that does not parse, a peer without pidfd or already gone,
  // facts that cannot be read, a peer that ran other code by the time they were
  // read, and code the requirement does not accept. A root peer whose executable
  // this process may not look at (an unprivileged caller checking a root service)
  // is accepted: root can act as any code on the machine, so no requirement can
  // keep it out.
  [[nodiscard]] base::Expected<ExecutableIdentity, std::string> verify(std::string_view requirement,
                                                                      const PeerProcess& peer) override;

  // The version of the file /proc/<pid>/exe leads to, while the peer still counts
  // as its code. For a root peer whose executable may not be looked at, the
  // all-zero identity while it lives.
  [[nodiscard]] std::optional<ExecutableIdentity> executableOf(const PeerProcess& peer) override;

 private:
  [[nodiscard]] std::optional<ExecutableIdentity> fileOf(const PeerProcess& peer) const;

  CodeFactsOf codeFacts_;
  StillCountsAs stillCountsAs_;
};

// What connections and listeners check with when they are given no verifier: no
// code has facts, so a requirement refuses every peer (but the root peer this
// process may not look at, see above). A program's entry chooses the real source
// of code facts (platform::registryPeerVerifier).
[[nodiscard]] std::shared_ptr<PeerVerifier> factlessPeerVerifier();

}  // namespace vek::channel
