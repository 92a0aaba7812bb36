/*
 * Pins the exact status texts, the equality of statuses, the round trip between tiers and their
 * texts, and the mapping from helper state to status. Most of it is table driven, with each row
 * traced by its text or inputs so that a failure names the row. The texts are compared in full, so
 * rewording one in the implementation means changing it here too.
 */
#include "ear/client/ear_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::ear {
namespace {

TEST(EarStatus, EveryCaseReadsAsTheUserSeesIt) {
  struct Case {
    EarStatus status;
    std::string text;
    bool live;
  };
  // The empty reason shows that the dash and its trailing space stay even with nothing after them.
  // The rows cover each alternative of the status, and each tier in at least one live row.
  const std::vector<Case> cases = {
      {EarStatus::off("helper not installed"), "EAR: OFF \u2014 helper not installed", false},
      {EarStatus::off(""), "EAR: OFF \u2014 ", false},
      {EarStatus::broadcast(EarCaptureTier::group), "EAR: LIVE (group) \u00b7 broadcast ear (L-a)", true},
      {EarStatus::broadcast(EarCaptureTier::helperRelay),
       "EAR: LIVE (helper, root-owned filter) \u00b7 broadcast ear (L-a)", true},
      {EarStatus::full(EarCaptureTier::helperRelay), "EAR: LIVE (helper, root-owned filter) \u00b7 full ear (L-b)", true},
      {EarStatus::full(EarCaptureTier::helperFd), "EAR: LIVE (helper, fd) \u00b7 full ear (L-b)", true},
      {EarStatus::offline(), "EAR: OFF \u2014 offline only", false},
      {EarStatus::waitingApproval(), "EAR: WAITING FOR ADMIN APPROVAL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.status.displayText(), c.text);
    EXPECT_EQ(c.status.isLive(), c.live);
  }
  // The dash and the dot are the typographic ones, in UTF-8.
  EXPECT_EQ(EarStatus::offline().displayText(), "EAR: OFF \xE2\x80\x94 offline only");
  // The two bytes are U+00B7 in UTF-8; searching with the spaces around them also pins the
  // spacing.
  EXPECT_NE(EarStatus::full(EarCaptureTier::group).displayText().find(" \xC2\xB7 "), std::string::npos);
}

TEST(EarStatus, EqualityIsByCaseAndPayload) {
  EXPECT_EQ(EarStatus::off("a"), EarStatus::off("a"));
  EXPECT_NE(EarStatus::off("a"), EarStatus::off("b"));
  EXPECT_NE(EarStatus::full(EarCaptureTier::group), EarStatus::broadcast(EarCaptureTier::group));
  EXPECT_NE(EarStatus::full(EarCaptureTier::group), EarStatus::full(EarCaptureTier::helperFd));
  EXPECT_NE(EarStatus::offline(), EarStatus::off("offline only"));
}

TEST(EarCaptureTier, IsBuiltFromItsOwnTextOnly) {
  for (const auto tier : {EarCaptureTier::group, EarCaptureTier::helperRelay, EarCaptureTier::helperFd}) {
    // The round trip through text() must give back the same tier.
    EXPECT_EQ(earCaptureTier(text(tier)), tier);
  }
  EXPECT_EQ(text(EarCaptureTier::helperRelay), "helperRelay");
  // Near misses: nothing at all, a different letter case, a mere beginning of a tier's text, and a
  // trailing space. Matching is exact, without trimming or case folding.
  for (const std::string other : {"", "Group", "helperrelay", "helper", "group "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(earCaptureTier(other), std::nullopt);
  }
}

TEST(EarHelperStatusMapper, MapsTheHelperAndTheRelayToOneStatus) {
  using S = HelperServiceState;
  struct Case {
    S helper;
    bool relayActive;
    bool fullEar;
    EarStatus status;
  };
  const auto notInstalled = EarStatus::off("helper not installed");
  const auto missing = EarStatus::off("helper missing from app bundle");
  // The rows with both flags set outside the enabled state show that the flags cannot make such a
  // helper look live. The enabled rows cover all four flag combinations, and the two without a
  // relay give the same status whatever fullEar says.
  const std::vector<Case> cases = {
      {S::notRegistered, false, false, notInstalled},
      {S::notRegistered, true, true, notInstalled},
      {S::enabled, true, true, EarStatus::full(EarCaptureTier::helperRelay)},
      {S::enabled, true, false, EarStatus::broadcast(EarCaptureTier::helperRelay)},
      {S::enabled, false, true, EarStatus::off("helper enabled, relay not running")},
      {S::enabled, false, false, EarStatus::off("helper enabled, relay not running")},
      {S::requiresApproval, true, true, EarStatus::waitingApproval()},
      {S::requiresApproval, false, false, EarStatus::waitingApproval()},
      {S::notFound, true, true, missing},
      {S::notFound, false, false, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(text(c.helper)) + (c.relayActive ? " active" : " idle") + (c.fullEar ? " full" : ""));
    EXPECT_EQ(EarHelperStatusMapper::status(c.helper, c.relayActive, c.fullEar), c.status);
  }
}

}  // namespace
}  // namespace vek::ear
