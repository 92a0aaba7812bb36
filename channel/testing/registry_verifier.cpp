/*
 * Gives tests a real LinuxPeerVerifier that draws its facts from a registry built in memory.
 * registryListing hashes the executables a test names and writes them as registry text,
 * registryVerifier serves that text, and registeredRequirement builds the requirement for the
 * identifier and team the path-only listing uses.
 */
#include "channel/testing/registry_verifier.h"

#include <utility>

#include "base/sha256.h"
#include "base/signing/requirement_text.h"
#include "base/testing/temp_folder.h"
#include "channel/linux_peer_verifier.h"
#include "platform/linux/code_identity_registry.h"
#include "platform/linux/process_code_facts.h"

namespace vek::channel::testing {

std::string registeredRequirement() {
  return base::RequirementText::identifiedTeamCode(std::string(registeredIdentifier), std::string(registeredTeam))
      .value_or(std::string());
}

std::string registryListing(std::span<const std::filesystem::path> executables) {
  std::vector<Registered> listed;
  for (const auto& executable : executables) {
    listed.push_back({executable, std::string(registeredIdentifier), std::string(registeredTeam)});
  }
  return registryListing(listed);
}

// The hash is taken from the file's contents at this moment, so an executable changed afterwards
// no longer matches its entry.
std::string registryListing(std::span<const Registered> executables) {
  std::string json = "{\"version\":1,\"executables\":[";
  for (std::size_t i = 0; i < executables.size(); ++i) {
    const std::string bytes = base::testing::contents(executables[i].executable);
    const base::CodeFacts facts{.anchor = base::CodeAnchor::appleGeneric,
                                .identifier = executables[i].identifier,
                                .team = executables[i].team};
    // The comma goes before each entry but the first, so an empty list still gives valid JSON.
    if (i > 0) json += ',';
    json += platform::CodeIdentityRegistry::entry(base::VEKSHA256::hash(std::string_view(bytes)), facts);
  }
  return json + "]}";
}

std::shared_ptr<PeerVerifier> registryVerifier(std::string registryText) {
  auto code = std::make_shared<platform::ProcessCodeFacts>(
      [bytes = std::vector<std::uint8_t>(registryText.begin(), registryText.end())] {
        // Returns a copy, so the loader can be called again with the same result.
        return base::Expected<std::vector<std::uint8_t>, std::string>(bytes);
      });
  // The lambda shares ownership of `code`, which keeps it alive as long as the verifier holds the
  // lambda.
  return std::make_shared<LinuxPeerVerifier>([code](std::int32_t pid) { return code->facts(pid); });
}

}  // namespace vek::channel::testing
