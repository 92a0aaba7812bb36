// LinuxContainSigning: the termination rules' signing facts of a running process,
// from the code-identity registry (see CodeIdentityRegistry, ProcessCodeFacts).
//
// Linux has no platform identifier in a signature; the OS maker's anchor is what
// marks platform code here, so `appleSigned` and `platform` go together. The
// running and the on-disk code are one and the same here (the digest is of the
// inode the process runs), so one check stands for both of the facility's.
//
// Each question reads the registry once (CachedRegistry: parsed again only after
// the file changed) and answers from that one reading; a registry that cannot be
// trusted, read or parsed makes the signature unreadable, never absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "contain/service/contain_contract.h"
#include "contain/terminate/contain_code_signing.h"
#include "platform/linux/processes/cached_registry.h"
#include "platform/linux/processes/process_code_facts.h"

namespace vek::platform {

class LinuxContainSigning final : public contain::ContainSigning {
 public:
  // The registry at `registryPath` is trusted only under the root-owned-file rules
  // for owner `requiredUID`. While it cannot be trusted no process has facts at all:
  // without them every target would look unsigned, and the signing refusals would
  // protect nothing.
  // `digester` replaces the own digest cache (tests reach into the moment between
  // reading the registry and hashing the target with it).
  LinuxContainSigning(std::string registryPath, std::uint32_t requiredUID,
                      std::string teamID = std::string(contain::VEKContainContract::teamID),
                      ProcessCodeFacts::Digester digester = {});

  [[nodiscard]] std::optional<contain::ContainSigningFacts> facts(std::int32_t pid) override;

  // How many times an executable was read and hashed.
  [[nodiscard]] std::uint64_t executablesHashed() const { return code_.executablesHashed(); }
  // How many times the registry was read and parsed.
  [[nodiscard]] std::uint64_t registryReads() const { return registry_->reads(); }

 private:
  std::shared_ptr<CachedRegistry> registry_;
  ProcessCodeFacts code_;
  std::string teamID_;
};

}  // namespace vek::platform
