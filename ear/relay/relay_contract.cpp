/*
 * Builds and checks requirement texts by handing both calls straight to base/signing; parses keeps
 * only whether parsing gave a value and drops the rest.
 */
#include "ear/relay/relay_contract.h"

#include "base/signing/code_requirement.h"
#include "base/signing/requirement_text.h"

namespace vek::ear::VEKEarSigning {

base::Expected<std::string, std::string> requirement(std::string_view bundleID, std::string_view teamID) {
  return base::RequirementText::identifiedTeamCode(bundleID, teamID);
}

bool parses(std::string_view requirement) { return base::CodeRequirement::parse(requirement).has_value(); }

}  // namespace vek::ear::VEKEarSigning
