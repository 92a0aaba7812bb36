/*
 * Checks how an anchor and a team become signing facts, first in a fixed table and then for two
 * special team values. The table hands in its own team, so its results do not depend on the
 * identifier this build carries; only the last test leaves that argument out.
 */
#include "contain/terminate/contain_code_signing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::contain {
namespace {

using base::CodeAnchor;
using base::CodeFacts;

constexpr std::string_view team = "ABCDE12345";

TEST(ContainSigning, FactsOfCode) {
  struct Case {
    std::string name;
    CodeFacts code;
    ContainSigningFacts facts;
  };
  const std::vector<Case> cases = {
      {"the OS maker's code", {CodeAnchor::apple, "os.sshd", "", {}}, {.appleSigned = true, .platform = true}},
      {"the product's code", {CodeAnchor::appleGeneric, "com.vek.app", "ABCDE12345", {}}, {.vekTeam = true}},
      {"the product's code under another identifier",
       {CodeAnchor::appleGeneric, "x", "ABCDE12345", {}},
       {.vekTeam = true}},
      {"another team's code", {CodeAnchor::appleGeneric, "com.other", "ZZZZZ99999", {}}, {}},
      {"the team in lower case", {CodeAnchor::appleGeneric, "com.vek.app", "abcde12345", {}}, {}},
      {"unsigned code claiming the team", {CodeAnchor::none, "com.vek.app", "ABCDE12345", {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainSigning::factsOf(c.code, team), c.facts);
  }
}

TEST(ContainSigning, ATeamThatBreaksTheTextMatchesNothing) {
  // The requirement text puts the team between double quotes, so this one ends the quoted part
  // early. The code carries the very same team, and still vekTeam must stay false.
  const CodeFacts code{CodeAnchor::appleGeneric, "com.vek.app", "AB\"CD", {}};
  EXPECT_FALSE(ContainSigning::factsOf(code, "AB\"CD").vekTeam);
}

TEST(ContainSigning, TheOwnTeamIsThisBuildsByDefault) {
  const CodeFacts code{CodeAnchor::appleGeneric, "com.vek.app", std::string(VEKContainContract::teamID), {}};
  EXPECT_TRUE(ContainSigning::factsOf(code).vekTeam);
}

}  // namespace
}  // namespace vek::contain
