/*
 * Names the helper's states and runs one pass of the approval flow, whose outcome rests on a
 * second read of the state.
 */
#include "ear/client/helper_service_control.h"

namespace vek::ear {

std::string_view text(HelperServiceState state) {
  switch (state) {
    case HelperServiceState::notRegistered: return "notRegistered";
    case HelperServiceState::enabled: return "enabled";
    case HelperServiceState::requiresApproval: return "requiresApproval";
    case HelperServiceState::notFound: return "notFound";
  }
  return "notFound";
}

HelperApprovalOutcome HelperApprovalFlow::evaluate(HelperServiceControl& control) {
  HelperApprovalOutcome outcome;
  if (control.state() == HelperServiceState::notRegistered) {
    if (auto registered = control.registerHelper(); !registered) outcome.error = std::move(registered).error();
  }
  // Read again even when registration failed, so an outcome can carry both an error and
  // openedSettings.
  outcome.state = control.state();
  if (outcome.state == HelperServiceState::requiresApproval) {
    control.openApprovalSettings();
    outcome.openedSettings = true;
  }
  return outcome;
}

}  // namespace vek::ear
