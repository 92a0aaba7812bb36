/*
 * Drives the approval flow against a scripted control and checks both what it returns and what it
 * asked of the control. Each table row scripts the states to be read in order and an optional
 * registration failure. The control's own counters then confirm that registration and the settings
 * call happened as often as expected. A second test pins the mapping from status codes to states.
 */
#include "ear/client/helper_service_control.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vek::ear {
namespace {

using S = HelperServiceState;

// A control that reports the states it is given, one per read (the last one for
// ever), and counts what was asked of it.
class ScriptedControl final : public HelperServiceControl {
 public:
  ScriptedControl(std::deque<S> states, std::optional<std::string> registrationError)
      : states_(std::move(states)), registrationError_(std::move(registrationError)) {}

  S state() override {
    // The script must hold at least one state, since front() on an empty deque is undefined.
    const S now = states_.front();
    // The last state is never popped: after {notRegistered, enabled}, the second read and any
    // later one give enabled.
    if (states_.size() > 1) states_.pop_front();
    return now;
  }
  base::Expected<void, std::string> registerHelper() override {
    ++registrations;
    if (registrationError_) return base::Unexpected(*registrationError_);
    return {};
  }
  void openApprovalSettings() override { ++settingsOpened; }

  int registrations = 0;
  int settingsOpened = 0;

 private:
  std::deque<S> states_;
  std::optional<std::string> registrationError_;
};

TEST(HelperApprovalFlow, RegistersOnlyWhatIsUnregisteredAndOpensSettingsOnlyForApproval) {
  struct Case {
    std::string name;
    std::deque<S> states;
    std::optional<std::string> registrationError;
    HelperApprovalOutcome outcome;
    int registrations;
  };
  const std::vector<Case> cases = {
      {"registered, then waits for approval", {S::notRegistered, S::requiresApproval}, std::nullopt,
       {S::requiresApproval, true, std::nullopt}, 1},
      {"registered and enabled at once", {S::notRegistered, S::enabled}, std::nullopt, {S::enabled, false, std::nullopt}, 1},
      {"registration fails", {S::notRegistered, S::notRegistered}, "needs root",
       {S::notRegistered, false, "needs root"}, 1},
      {"registration fails but approval is pending", {S::notRegistered, S::requiresApproval}, "busy",
       {S::requiresApproval, true, "busy"}, 1},
      {"already enabled", {S::enabled}, std::nullopt, {S::enabled, false, std::nullopt}, 0},
      {"already waiting", {S::requiresApproval}, std::nullopt, {S::requiresApproval, true, std::nullopt}, 0},
      {"not shipped", {S::notFound}, std::nullopt, {S::notFound, false, std::nullopt}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh control for each case, so both counters start at 0.
    ScriptedControl control(c.states, c.registrationError);
    // The defaulted comparison covers state, openedSettings and error together.
    EXPECT_EQ(HelperApprovalFlow::evaluate(control), c.outcome);
    EXPECT_EQ(control.registrations, c.registrations);
    // Ties the reported flag to the call itself: a flag set without opening the settings would
    // fail here.
    EXPECT_EQ(control.settingsOpened, c.outcome.openedSettings ? 1 : 0);
  }
}

TEST(HelperServiceState, StatusCodesMapInOrderAndAnythingHigherIsNotFound) {
  EXPECT_EQ(helperServiceState(0), S::notRegistered);
  EXPECT_EQ(helperServiceState(1), S::enabled);
  EXPECT_EQ(helperServiceState(2), S::requiresApproval);
  // Code 3 has no case of its own; it reaches notFound through the same default branch as 7.
  EXPECT_EQ(helperServiceState(3), S::notFound);
  EXPECT_EQ(helperServiceState(7), S::notFound);
}

}  // namespace
}  // namespace vek::ear
