#include "channel/testing/registry_verifier.h"

#include <array>
#include <cstdio>
#include <utility>

#include "base/sha256.h"
#include "base/signing/requirement_text.h"
#include "channel/linux_peer_verifier.h"
#include "platform/linux/code_identity_registry.h"
#include "platform/linux/process_code_facts.h"

namespace vek::channel::testing {

std::string registeredRequirement() {
  return base::RequirementText::identifiedTeamCode(std::string(registeredIdentifier), std::string(registeredTeam))
      .value_or(std::string());
}

std::string registryListing(std::span<const std::filesystem::path> executables) {
  const base::CodeFacts facts{.anchor = base::CodeAnchor::appleGeneric,
                              .identifier = std::string(registeredIdentifier),
                              .team = std::string(registeredTeam)};
  std::string json = "{\"version\":1,\"executables\":[";
  for (std::size_t i = 0; i < executables.size(); ++i) {
    const std::string bytes = fileText(executables[i]).value_or(std::string());
    if (i > 0) json += ',';
    json += platform::CodeIdentityRegistry::entry(
        base::VEKSHA256::hash(std::string_view(bytes)), facts);
  }
  return json + "]}";
}

std::optional<std::string> fileText(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  std::array<char, 65536> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) text.append(chunk.data(), n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
}

std::shared_ptr<PeerVerifier> registryVerifier(std::string registryText) {
  auto code = std::make_shared<platform::ProcessCodeFacts>(
      [bytes = std::vector<std::uint8_t>(registryText.begin(), registryText.end())] {
        return base::Expected<std::vector<std::uint8_t>, std::string>(bytes);
      });
  return std::make_shared<LinuxPeerVerifier>([code](std::int32_t pid) { return code->facts(pid); });
}

}  // namespace vek::channel::testing
