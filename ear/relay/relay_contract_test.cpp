/*
 * Pins the exact requirement text, the identifiers that are refused, and that the two ends'
 * requirements are not interchangeable. Texts built through VEKEarSigning or a
 * VEKEarSigningIdentity go back through base::CodeRequirement, so the wording is also tested for
 * what it admits. Cases that depend on the build read base::BuildSigning; the others use fixed
 * identifiers.
 */
#include "ear/relay/relay_contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/signing/code_requirement.h"

namespace vek::ear {
namespace {

using base::CodeAnchor;
using base::CodeFacts;

constexpr std::string_view team = "ABCDE12345";

TEST(VEKEarSigning, TheRequirementText) {
  EXPECT_EQ(
      VEKEarSigning::requirement("com.vek.ear.helper", team),
      "anchor apple generic and identifier \"com.vek.ear.helper\" and certificate leaf[subject.OU] = \"ABCDE12345\"");
}

// The rows sit on both sides of each limit: 155 and 156 characters for the bundle identifier, 9
// and 11 around the team's 10. Each refused row breaks one rule and keeps the other identifier
// valid, so the refusal has a single cause.
TEST(VEKEarSigning, RefusedIdentifiersGiveNoRequirement) {
  struct Case {
    std::string name;
    std::string bundleID;
    std::string teamID;
    bool accepted;
  };
  // Digits pass through the lower-casing unchanged, so the row using this text is refused only if
  // this build's team holds at least one letter.
  std::string lowerTeam(base::BuildSigning::teamID);
  std::ranges::transform(lowerTeam, lowerTeam.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const std::vector<Case> cases = {
      {"bundle identifier of 155 characters", std::string(155, 'a'), std::string(team), true},
      {"every allowed character", "Az09.-", std::string(team), true},
      {"team of digits only", "com.vek.app", "0123456789", true},
      {"bundle identifier of 156 characters", std::string(156, 'a'), std::string(team), false},
      {"empty bundle identifier", "", std::string(team), false},
      {"underscore", "com.vek_app", std::string(team), false},
      {"space", "com.vek app", std::string(team), false},
      {"quote", "com.vek\"app", std::string(team), false},
      {"non-ASCII letter", "com.v\xc3\xa9k.app", std::string(team), false},
      {"default team in lower case", "com.vek.app", lowerTeam, false},
      {"team with one lower-case letter", "com.vek.app", "ABCDe12345", false},
      {"team of 9 characters", "com.vek.app", "ABCDE1234", false},
      {"team of 11 characters", "com.vek.app", "ABCDE123456", false},
      {"empty team", "com.vek.app", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = VEKEarSigning::requirement(c.bundleID, c.teamID);
    EXPECT_EQ(text.has_value(), c.accepted);
    // Acceptance alone is not enough: the text must also parse. Refused rows hold no text to
    // dereference.
    if (text) {
      EXPECT_TRUE(VEKEarSigning::parses(*text)) << *text;
    }
  }
}

TEST(VEKEarSigningIdentity, DefaultsAreThisBuildsAndEachEndDemandsTheOther) {
  const VEKEarSigningIdentity identity;
  EXPECT_EQ(identity.helperBundleID, "com.vek.ear.helper");
  const std::string teamClause =
      " and certificate leaf[subject.OU] = \"" + std::string(base::BuildSigning::teamID) + "\"";
  EXPECT_EQ(identity.helperRequirement(), "anchor apple generic and identifier \"com.vek.ear.helper\"" + teamClause);
  EXPECT_EQ(identity.clientRequirement(), "anchor apple generic and identifier \"" +
                                              std::string(base::BuildSigning::appBundleID) + "\"" + teamClause);

  // Both ends share anchor and team and differ only in identifier, so a refusal between them comes
  // from the identifier clause.
  const CodeFacts helper{CodeAnchor::appleGeneric, identity.helperBundleID, identity.teamID, {}};
  const CodeFacts app{CodeAnchor::appleGeneric, identity.appBundleID, identity.teamID, {}};
  // Differs from the accepted app in its team alone, which isolates the team clause.
  auto strangerApp = app;
  strangerApp.team = "ZZZZZ99999";
  const auto client = base::CodeRequirement::parse(*identity.clientRequirement());
  const auto server = base::CodeRequirement::parse(*identity.helperRequirement());
  // Fatal, unlike the EXPECT checks, because the lines below dereference both results.
  ASSERT_TRUE(client && server);
  EXPECT_TRUE(client->satisfiedBy(app));
  EXPECT_FALSE(client->satisfiedBy(helper));
  EXPECT_FALSE(client->satisfiedBy(strangerApp));
  EXPECT_TRUE(server->satisfiedBy(helper));
  EXPECT_FALSE(server->satisfiedBy(app));
}

// The team has 9 characters, one short, while both bundle identifiers keep their defaults. Both
// requirements read the same teamID, so they fail with the same message, which the comparison
// includes.
TEST(VEKEarSigningIdentity, RefusedTeamLeavesBothEndsWithoutARequirement) {
  const VEKEarSigningIdentity identity{.teamID = "ABCDE1234"};
  const base::Expected<std::string, std::string> refused = base::Unexpected(std::string("not a team identifier: ABCDE1234"));
  EXPECT_EQ(identity.clientRequirement(), refused);
  EXPECT_EQ(identity.helperRequirement(), refused);
}

TEST(VEKEarSigningIdentity, EqualExactlyWhenAllThreeTextsAre) {
  const VEKEarSigningIdentity base{
      .appBundleID = "com.vek.app", .helperBundleID = "com.vek.ear.helper", .teamID = "ABCDE12345"};
  EXPECT_EQ(base, base);
  const std::vector<std::pair<std::string, std::function<void(VEKEarSigningIdentity&)>>> changes = {
      {"app", [](auto& i) { i.appBundleID = "com.vek.other"; }},
      {"helper", [](auto& i) { i.helperBundleID = "com.vek.other"; }},
      {"team", [](auto& i) { i.teamID = "ZZZZZ99999"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // A fresh copy for every pass keeps changes from piling up, so each field must break equality
    // by itself.
    auto other = base;
    change(other);
    EXPECT_NE(other, base);
  }
}

}  // namespace
}  // namespace vek::ear
