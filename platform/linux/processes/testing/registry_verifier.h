// The production code check over a registry the test chooses, instead of the
// installed one: the cross-process tests and the test peer program register
// their own programs (and leave a stranger out) without touching /etc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel/peer_verifier.h"

namespace vek::platform::testing {

// The signing identity every registered program gets, and the requirement that
// names it: the companion application's.
inline constexpr std::string_view registeredIdentifier = "com.vek.app";
inline constexpr std::string_view registeredTeam = "VEKTEAM000";
[[nodiscard]] std::string registeredRequirement();

// A code-identity registry (the file's text) that lists each of `executables`
// under the registered identity, not hardened: the test programs are not
// installed set-group-id, so their processes could never count as hardened code.
[[nodiscard]] std::string registryListing(std::span<const std::filesystem::path> executables);

// One executable of a registry and the signing identity it is listed under.
struct Registered {
  std::filesystem::path executable;
  std::string identifier;
  std::string team;
  bool hardened = false;
};
// A code-identity registry (the file's text) listing each executable as given.
[[nodiscard]] std::string registryListing(std::span<const Registered> executables);

// The production verifier (platform::registryPeerVerifier) over the registry
// `registryText` instead of a file.
[[nodiscard]] std::shared_ptr<channel::PeerVerifier> registryVerifier(std::string registryText);

}  // namespace vek::platform::testing
