/*
 * Turns capture tiers and statuses into their fixed texts, reads a tier back from its text, and
 * reduces the helper's state and two relay flags to one status. The display line is built from the
 * alternative held in the status, with the tier's text as its first part when the ear is live.
 */
#include "ear/client/ear_status.h"

namespace vek::ear {

namespace {

std::string_view tierText(EarCaptureTier tier) {
  switch (tier) {
    case EarCaptureTier::group: return "EAR: LIVE (group)";
    case EarCaptureTier::helperRelay: return "EAR: LIVE (helper, root-owned filter)";
    case EarCaptureTier::helperFd: return "EAR: LIVE (helper, fd)";
  }
  // Reached only by a value outside the enumerators, which then reads as group.
  return "EAR: LIVE (group)";
}

}  // namespace

std::string_view text(EarCaptureTier tier) {
  switch (tier) {
    case EarCaptureTier::group: return "group";
    case EarCaptureTier::helperRelay: return "helperRelay";
    case EarCaptureTier::helperFd: return "helperFd";
  }
  return "group";
}

std::optional<EarCaptureTier> earCaptureTier(std::string_view text) {
  // Comparing with text() keeps both directions in step, but a new tier must also join this list
  // or its text is not recognised.
  for (const auto tier : {EarCaptureTier::group, EarCaptureTier::helperRelay, EarCaptureTier::helperFd}) {
    // The parameter hides the function of the same name, hence the qualification.
    if (ear::text(tier) == text) return tier;
  }
  return std::nullopt;
}

bool EarStatus::isLive() const {
  return std::holds_alternative<Broadcast>(value_) || std::holds_alternative<Full>(value_);
}

std::string EarStatus::displayText() const {
  std::string line;
  if (const auto* off = std::get_if<Off>(&value_)) {
    line = "EAR: OFF \u2014 ";
    line += off->reason;
  } else if (const auto* broadcast = std::get_if<Broadcast>(&value_)) {
    line = tierText(broadcast->tier);
    line += " \u00b7 broadcast ear (L-a)";
  } else if (const auto* full = std::get_if<Full>(&value_)) {
    line = tierText(full->tier);
    line += " \u00b7 full ear (L-b)";
  } else if (std::holds_alternative<Offline>(value_)) {
    line = "EAR: OFF \u2014 offline only";
  } else {
    // Whatever the tests above do not match lands here, today only WaitingApproval; a new
    // alternative needs its own branch.
    line = "EAR: WAITING FOR ADMIN APPROVAL";
  }
  return line;
}

EarStatus EarHelperStatusMapper::status(HelperServiceState helper, bool relayActive, bool fullEar) {
  switch (helper) {
    case HelperServiceState::notRegistered: return EarStatus::off("helper not installed");
    case HelperServiceState::enabled:
      // The relay is checked before fullEar, so a full ear counts for nothing while the relay is
      // not running. Both flags are ignored in the other helper states.
      if (!relayActive) return EarStatus::off("helper enabled, relay not running");
      return fullEar ? EarStatus::full(EarCaptureTier::helperRelay) : EarStatus::broadcast(EarCaptureTier::helperRelay);
    case HelperServiceState::requiresApproval: return EarStatus::waitingApproval();
    case HelperServiceState::notFound: return EarStatus::off("helper missing from app bundle");
  }
  return EarStatus::off("helper missing from app bundle");
}

}  // namespace vek::ear
