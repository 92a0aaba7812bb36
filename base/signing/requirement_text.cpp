/*
 * Builds the text of a code requirement from a signing identifier and a team identifier, refusing
 * either one with a reason unless it passes its character and length check.
 */
#include "base/signing/requirement_text.h"

#include <algorithm>

namespace vek::base::RequirementText {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isSigningIdentifier(std::string_view identifier) {
  // `all_of` holds for an empty range, so emptiness needs its own test.
  return !identifier.empty() && identifier.size() <= maxIdentifierLength && std::ranges::all_of(identifier, [](char c) {
    return isUpper(c) || isLower(c) || isDigit(c) || c == '.' || c == '-';
  });
}

bool isTeamIdentifier(std::string_view teamID) {
  return teamID.size() == teamIdentifierLength &&
         std::ranges::all_of(teamID, [](char c) { return isUpper(c) || isDigit(c); });
}

Expected<std::string, std::string> identifiedTeamCode(std::string_view identifier, std::string_view teamID) {
  // Both checks must come before the text is built: they admit no quote or backslash, so the
  // strings can stand between quotes below without escaping.
  if (!isSigningIdentifier(identifier)) return Unexpected("not a signing identifier: " + std::string(identifier));
  if (!isTeamIdentifier(teamID)) return Unexpected("not a team identifier: " + std::string(teamID));
  std::string text = "anchor apple generic and identifier \"";
  text += identifier;
  text += "\" and certificate leaf[subject.OU] = \"";
  text += teamID;
  text += '"';
  return text;
}

}  // namespace vek::base::RequirementText
