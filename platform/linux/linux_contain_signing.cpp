/*
 * Answers what the signature of a running process is, by pid: the registry must first read and
 * parse, then the process's code facts are looked up and weighed against the team ID.
 */
#include "platform/linux/linux_contain_signing.h"

#include <utility>

#include "base/root_file.h"
#include "platform/code_signing.h"
#include "platform/linux/code_identity_registry.h"

namespace vek::platform {

LinuxContainSigning::LinuxContainSigning(std::string registryPath, std::uint32_t requiredUID, std::string teamID)
    : registry_([path = std::move(registryPath), requiredUID] {
        return base::RootFile::read(path, requiredUID, CodeIdentityRegistry::maxBytes);
      }),
      code_(registry_),
      teamID_(std::move(teamID)) {}

std::optional<contain::ContainSigningFacts> LinuxContainSigning::facts(std::int32_t pid) {
  // Fail closed: an untrusted or broken registry makes every signature unreadable,
  // not absent.
  const auto registry = registry_();
  // The parsed registry is dropped; parsing here only decides whether the lookup through code_ may
  // go ahead.
  if (!registry || !CodeIdentityRegistry::parse(*registry)) return std::nullopt;
  const auto code = code_.facts(pid);
  if (!code) return std::nullopt;
  return factsOf(*code, teamID_);
}

std::shared_ptr<contain::ContainSigning> defaultContainSigning() {
  // UID 0: the file has to belong to root.
  return std::make_shared<LinuxContainSigning>(std::string(CodeIdentityRegistry::path), 0);
}

}  // namespace vek::platform
