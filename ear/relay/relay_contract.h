// The names both ends of the capture relay share (VEKEarHelperContract) and the
// code-signing requirements each end demands of the other (VEKEarSigningIdentity,
// VEKEarSigning): the helper accepts only the app, the app talks only to the helper.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/signing/build_signing.h"

namespace vek::ear {

namespace VEKEarHelperContract {

// The service endpoint, also the helper's bundle identifier and service label.
inline constexpr std::string_view machServiceName = "com.vek.ear.helper";
// The helper's service-definition file inside the application bundle.
inline constexpr std::string_view plistName = "com.vek.ear.helper.plist";
inline constexpr std::int64_t protocolVersion = 2;
// Exactly the messages of the helper's interface and of the client's sink; an
// interface that grows a message grows its set.
inline constexpr std::array<std::string_view, 4> allowedServiceSelectors = {
    "startRelayWithReply:", "stopRelayWithReply:", "relayCountersWithReply:", "protocolVersionWithReply:"};
inline constexpr std::array<std::string_view, 2> allowedSinkSelectors = {"deliverWithBuffer:", "relayEndedWithReason:"};

}  // namespace VEKEarHelperContract

namespace VEKEarSigning {

// "anchor apple generic and identifier \"<bundleID>\" and certificate
// leaf[subject.OU] = \"<teamID>\"", or none when the bundle identifier is not 1 to
// 155 ASCII letters, digits, "." or "-", or the team identifier not exactly 10
// ASCII upper-case letters or digits (which of them, in words).
[[nodiscard]] base::Expected<std::string, std::string> requirement(std::string_view bundleID, std::string_view teamID);

// True when the code-signing facility accepts the whole text as a requirement.
[[nodiscard]] bool parses(std::string_view requirement);

}  // namespace VEKEarSigning

// Who the two ends of the relay are; the defaults are this build's.
struct VEKEarSigningIdentity {
  std::string appBundleID = std::string(base::BuildSigning::appBundleID);
  std::string helperBundleID = std::string(VEKEarHelperContract::machServiceName);
  std::string teamID = std::string(base::BuildSigning::teamID);

  // What the helper demands of its callers; else which identifier is refused.
  [[nodiscard]] base::Expected<std::string, std::string> clientRequirement() const {
    return VEKEarSigning::requirement(appBundleID, teamID);
  }
  // What the client demands of the helper; else which identifier is refused.
  [[nodiscard]] base::Expected<std::string, std::string> helperRequirement() const {
    return VEKEarSigning::requirement(helperBundleID, teamID);
  }

  friend bool operator==(const VEKEarSigningIdentity&, const VEKEarSigningIdentity&) = default;
};

}  // namespace vek::ear
