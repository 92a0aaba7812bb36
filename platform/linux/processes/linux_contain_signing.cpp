#include "platform/linux/processes/linux_contain_signing.h"

#include <utility>

#include "platform/code_signing.h"
#include "platform/linux/processes/code_identity_registry.h"

namespace vek::platform {

LinuxContainSigning::LinuxContainSigning(std::string registryPath, std::uint32_t requiredUID, std::string teamID,
                                         ProcessCodeFacts::Digester digester)
    : registry_(std::make_shared<CachedRegistry>(std::move(registryPath), requiredUID)),
      code_([registry = registry_] { return registry->current(); }, std::move(digester)),
      teamID_(std::move(teamID)) {}

std::optional<contain::ContainSigningFacts> LinuxContainSigning::facts(std::int32_t pid) {
  // Fail closed: an untrusted or broken registry makes every signature unreadable,
  // not absent. The target is looked up in this one reading, whatever happens to
  // the file meanwhile.
  const auto registry = registry_->current();
  if (!registry) return std::nullopt;
  const auto code = code_.codeOf(pid, **registry);
  if (!code) return std::nullopt;
  return factsOf(*code, teamID_);
}

std::shared_ptr<contain::ContainSigning> defaultContainSigning() {
  return std::make_shared<LinuxContainSigning>(std::string(CodeIdentityRegistry::path), 0);
}

}  // namespace vek::platform
