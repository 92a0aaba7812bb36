/*
 * Pins the exact requirement texts, then parses them and evaluates the client's against described
 * code, so both wording and effect are covered. Most tests pass their own identifiers; one takes
 * the defaults to check what this build would use.
 */
#include "contain/service/contain_contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/signing/code_requirement.h"

namespace vek::contain {
namespace {

using base::CodeAnchor;
using base::CodeFacts;

// Exactly ten upper-case letters and digits, the only form accepted; the refused team identifiers
// below are this one with a letter in lower case, a character short or a character long.
constexpr std::string_view team = "ABCDE12345";

TEST(VEKContainSigning, TheRequirementTexts) {
  const std::string base =
      "anchor apple generic and identifier \"com.vek.app\" and certificate leaf[subject.OU] = \"ABCDE12345\"";
  EXPECT_EQ(VEKContainSigning::baseRequirement("com.vek.app", team), base);
  EXPECT_EQ(VEKContainSigning::clientRequirement("com.vek.app", team),
            base + " and !(entitlement[\"com.apple.security.get-task-allow\"] exists)");
  EXPECT_EQ(VEKContainSigning::helperRequirement("com.vek.app", team), base);
}

TEST(VEKContainSigning, DefaultsAreThisBuilds) {
  // Taken from the contract's constant, so the expected texts follow the build's team identifier,
  // while the helper's identifier is spelled out.
  const std::string teamClause =
      " and certificate leaf[subject.OU] = \"" + std::string(VEKContainContract::teamID) + "\"";
  EXPECT_EQ(VEKContainSigning::helperRequirement(),
            "anchor apple generic and identifier \"com.vek.contain.helper\"" + teamClause);
  EXPECT_EQ(VEKContainSigning::clientRequirement(),
            "anchor apple generic and identifier \"" + std::string(VEKContainContract::appBundleID) + "\"" +
                teamClause + " and !(entitlement[\"com.apple.security.get-task-allow\"] exists)");
  EXPECT_TRUE(VEKContainSigning::parses(*VEKContainSigning::clientRequirement()));
  EXPECT_TRUE(VEKContainSigning::parses(*VEKContainSigning::helperRequirement()));
}

TEST(VEKContainSigning, RefusedIdentifiersGiveNoRequirementOfAnyKind) {
  struct Case {
    std::string identifier;
    std::string teamID;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"com.vek app", std::string(team), "not a signing identifier: com.vek app"},
      {"", std::string(team), "not a signing identifier: "},
      {std::string(156, 'a'), std::string(team), "not a signing identifier: " + std::string(156, 'a')},
      {"com.vek.app", "ABCDe12345", "not a team identifier: ABCDe12345"},
      {"com.vek.app", "ABCDE1234", "not a team identifier: ABCDE1234"},
      {"com.vek.app", "ABCDE123456", "not a team identifier: ABCDE123456"},
  };
  for (const auto& [identifier, teamID, refusal] : cases) {
    SCOPED_TRACE(identifier + " / " + teamID);
    using Requirement = base::Expected<std::string, std::string>;
    const Requirement refused = base::Unexpected(refusal);
    // All three functions must give the same refusal, which shows that the client and helper forms
    // pass the base's error on untouched.
    EXPECT_EQ(VEKContainSigning::baseRequirement(identifier, teamID), refused);
    EXPECT_EQ(VEKContainSigning::clientRequirement(identifier, teamID), refused);
    EXPECT_EQ(VEKContainSigning::helperRequirement(identifier, teamID), refused);
  }
  // The upper bound itself: 155 characters are accepted, while the table above refuses 156.
  EXPECT_TRUE(VEKContainSigning::baseRequirement(std::string(155, 'a'), team).has_value());
}

TEST(VEKContainSigning, TheClientRequirementRefusesADebuggingBuild) {
  const auto requirement = base::CodeRequirement::parse(*VEKContainSigning::clientRequirement("com.vek.app", team));
  ASSERT_TRUE(requirement);
  // The release build carries an unrelated entitlement, so acceptance shows that the clause
  // excludes only the debugging one. The second set of facts differs by that single entry.
  CodeFacts release{CodeAnchor::appleGeneric, "com.vek.app", std::string(team), {"com.vek.network-client"}};
  auto debugging = release;
  debugging.entitlements.insert(std::string(VEKContainSigning::debuggingEntitlement));
  EXPECT_TRUE(requirement->satisfiedBy(release));
  EXPECT_FALSE(requirement->satisfiedBy(debugging));
}

// The last text lacks its closing quote: a valid beginning is not enough.
TEST(VEKContainSigning, ParsesIsTheLanguagesVerdict) {
  EXPECT_TRUE(VEKContainSigning::parses("anchor apple"));
  EXPECT_FALSE(VEKContainSigning::parses(""));
  EXPECT_FALSE(VEKContainSigning::parses("anchor apple generic and identifier \"com.vek.app"));
}

}  // namespace
}  // namespace vek::contain
