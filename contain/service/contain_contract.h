// The containment helper's contract with its one client (VEKContainContract) and
// the code-signing requirements of the two sides (VEKContainSigning): the helper
// accepts only a release build of the app, the app talks only to the helper.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/signing/build_signing.h"

namespace vek::contain {

namespace VEKContainContract {

inline constexpr std::string_view machServiceName = "com.vek.contain.helper";
inline constexpr std::string_view label = "com.vek.contain.helper";
inline constexpr std::string_view plistName = "com.vek.contain.helper.plist";
inline constexpr std::string_view installedProgram = "/Library/PrivilegedHelperTools/com.vek.contain.helper";
// The helper's own code-signing identifier.
inline constexpr std::string_view helperIdentifier = "com.vek.contain.helper";
// The app's bundle identifier, its code-signing identifier.
inline constexpr std::string_view appBundleID = base::BuildSigning::appBundleID;
// The product's code-signing team identifier.
inline constexpr std::string_view teamID = base::BuildSigning::teamID;
inline constexpr std::int64_t protocolVersion = 5;
inline constexpr std::array<std::int64_t, 5> supportedVersions = {1, 2, 3, 4, 5};

}  // namespace VEKContainContract

namespace VEKContainSigning {

// The entitlement a build made for debugging carries; the helper refuses such a client.
inline constexpr std::string_view debuggingEntitlement = "com.apple.security.get-task-allow";

// "anchor apple generic and identifier \"<identifier>\" and certificate
// leaf[subject.OU] = \"<teamID>\"", or none when the identifier is not 1 to 155
// ASCII letters, digits, "." or "-", or the team identifier not exactly 10 ASCII
// upper-case letters or digits (which of them, in words).
[[nodiscard]] base::Expected<std::string, std::string> baseRequirement(std::string_view identifier, std::string_view teamID);

// What the helper demands of its client: the base requirement and
// " and !(entitlement[\"com.apple.security.get-task-allow\"] exists)"; the base's
// failure when it has none.
[[nodiscard]] base::Expected<std::string, std::string> clientRequirement(
    std::string_view identifier = VEKContainContract::appBundleID,
    std::string_view teamID = VEKContainContract::teamID);

// What the client demands of the helper: the base requirement unchanged.
[[nodiscard]] base::Expected<std::string, std::string> helperRequirement(
    std::string_view identifier = VEKContainContract::helperIdentifier,
    std::string_view teamID = VEKContainContract::teamID);

// True when the code-signing facility accepts the whole text as a requirement.
[[nodiscard]] bool parses(std::string_view requirement);

}  // namespace VEKContainSigning

}  // namespace vek::contain
