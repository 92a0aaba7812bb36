/*
 * Derives the signing facts by evaluating requirement texts against the code, except for platform,
 * which is read straight from the anchor.
 */
#include "contain/terminate/contain_code_signing.h"

namespace vek::contain {

std::string ContainSigning::ownTeamRequirement(std::string_view teamID) {
  // Both clauses must hold: an Apple-anchored certificate chain and a leaf certificate whose
  // organizational unit is teamID.
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(teamID) + "\"";
}

ContainSigningFacts ContainSigning::factsOf(const base::CodeFacts& code, std::string_view teamID) {
  return ContainSigningFacts{
      .appleSigned = base::satisfiesRequirement(appleRequirement, code),
      .platform = code.anchor == base::CodeAnchor::apple,
      .vekTeam = base::satisfiesRequirement(ownTeamRequirement(teamID), code),
  };
}

}  // namespace vek::contain
