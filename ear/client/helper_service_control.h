// The helper's registration with the service manager, as the application sees it:
// the four states of its system-daemon entry, the three things the application may
// do with it (HelperServiceControl), and the approval flow over them
// (HelperApprovalFlow). The control is a seam; each platform's entry chooses its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace vek::ear {

// In the order of the service manager's status codes 0 to 3.
enum class HelperServiceState : std::uint8_t { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// A service manager status code as a state; any code above 3 means the entry
// cannot be found.
[[nodiscard]] constexpr HelperServiceState helperServiceState(std::int64_t code) {
  switch (code) {
    case 0: return HelperServiceState::notRegistered;
    case 1: return HelperServiceState::enabled;
    case 2: return HelperServiceState::requiresApproval;
    default: return HelperServiceState::notFound;
  }
}

// "notRegistered", "enabled", "requiresApproval", "notFound": for people and logs.
[[nodiscard]] std::string_view text(HelperServiceState state);

class HelperServiceControl {
 public:
  virtual ~HelperServiceControl() = default;

  // The helper entry's state as the service manager reports it now.
  [[nodiscard]] virtual HelperServiceState state() = 0;
  // Registers the helper's entry; on failure, why, as a text for people.
  // (`register` itself is a reserved word.)
  [[nodiscard]] virtual base::Expected<void, std::string> registerHelper() = 0;
  // Shows the administrator where the helper is approved.
  virtual void openApprovalSettings() = 0;
};

struct HelperApprovalOutcome {
  HelperServiceState state = HelperServiceState::notFound;  // as read after any registration
  bool openedSettings = false;
  std::optional<std::string> error;  // the registration's failure, if one was tried and failed

  friend bool operator==(const HelperApprovalOutcome&, const HelperApprovalOutcome&) = default;
};

namespace HelperApprovalFlow {

// Registers an unregistered helper, reads the state again, and opens the approval
// settings when the helper now waits for an administrator. A registration failure
// is returned, never raised, with the state read after it.
[[nodiscard]] HelperApprovalOutcome evaluate(HelperServiceControl& control);

}  // namespace HelperApprovalFlow

}  // namespace vek::ear
