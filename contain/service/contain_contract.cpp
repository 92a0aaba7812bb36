/*
 * Builds the requirement texts for both sides from one shared base, so they differ only in the
 * client's extra clause, and checks a text by parsing it.
 */
#include "contain/service/contain_contract.h"

#include "base/signing/code_requirement.h"
#include "base/signing/requirement_text.h"

namespace vek::contain::VEKContainSigning {

base::Expected<std::string, std::string> baseRequirement(std::string_view identifier, std::string_view teamID) {
  return base::RequirementText::identifiedTeamCode(identifier, teamID);
}

base::Expected<std::string, std::string> clientRequirement(std::string_view identifier, std::string_view teamID) {
  auto text = baseRequirement(identifier, teamID);
  // Appended only to a successful base; a refusal is returned unchanged, so no caller gets the
  // entitlement clause alone.
  if (!text) return text;
  *text += " and !(entitlement[\"";
  *text += debuggingEntitlement;
  *text += "\"] exists)";
  return text;
}

base::Expected<std::string, std::string> helperRequirement(std::string_view identifier, std::string_view teamID) {
  return baseRequirement(identifier, teamID);
}

bool parses(std::string_view requirement) { return base::CodeRequirement::parse(requirement).has_value(); }

}  // namespace vek::contain::VEKContainSigning
