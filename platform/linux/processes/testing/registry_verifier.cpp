/*
 * Turns executables into registry text, and registry text into a peer verifier. registryListing
 * digests each file as it is at that moment, so a program has to be in its final form before it is
 * listed. registryVerifier parses the text once and puts the result behind one ProcessCodeFacts
 * object, which both of the verifier's callbacks share.
 */
#include "platform/linux/processes/testing/registry_verifier.h"

#include <utility>

#include "base/file_io.h"
#include "base/sha256.h"
#include "base/signing/requirement_text.h"
#include "base/testing/temp_folder.h"
#include "channel/linux_peer_verifier.h"
#include "platform/linux/processes/code_identity_registry.h"
#include "platform/linux/processes/process_code_facts.h"
#include "platform/linux/processes/registry_peer_verifier.h"

namespace vek::platform::testing {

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

std::string registryListing(std::span<const Registered> executables) {
  std::string json = "{\"version\":1,\"executables\":[";
  for (std::size_t i = 0; i < executables.size(); ++i) {
    const std::string bytes = base::testing::contents(executables[i].executable);
    const base::CodeFacts facts{.anchor = base::CodeAnchor::appleGeneric,
                                .identifier = executables[i].identifier,
                                .team = executables[i].team};
    // The comma goes before every entry but the first, so an empty list still gives a complete
    // text: {"version":1,"executables":[]}.
    if (i > 0) json += ',';
    json += platform::CodeIdentityRegistry::entry(base::VEKSHA256::hash(std::string_view(bytes)),
                                                  platform::RegisteredCode{facts, executables[i].hardened});
  }
  return json + "]}";
}

std::shared_ptr<channel::PeerVerifier> registryVerifier(std::string registryText) {
  const auto parsed = platform::CodeIdentityRegistry::parse(base::bytesOf(registryText));
  // A text that does not parse still yields a verifier: the parse error takes the registry's place
  // and is what the facts object gets whenever it asks.
  base::Expected<platform::ProcessCodeFacts::Registry, std::string> registry =
      parsed ? base::Expected<platform::ProcessCodeFacts::Registry, std::string>(
                   std::make_shared<const platform::CodeIdentityRegistry>(*parsed))
             : base::Unexpected(parsed.error());
  // The registry is captured by value, so it outlives this call, and every request gets the same
  // parsed result.
  auto code = std::make_shared<platform::ProcessCodeFacts>([registry] { return registry; });
  return std::make_shared<channel::LinuxPeerVerifier>(
      [code](std::int32_t pid) { return code->codeOf(pid); },
      [code](const channel::PeerProcess& peer, const channel::ExecutableIdentity& identity) {
        return platform::stillCountsAs(*code, peer, identity);
      });
}

}  // namespace vek::platform::testing
