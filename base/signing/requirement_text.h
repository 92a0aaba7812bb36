// RequirementText: the requirement text both helpers demand of a peer, built in
// one place from a signing identifier and the maker's team identifier.
//
// The character rules keep quotes, backslashes and spaces out of both inputs, so
// neither can change the structure of the text it is pasted into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace vek::base::RequirementText {

inline constexpr std::size_t maxIdentifierLength = 155;
inline constexpr std::size_t teamIdentifierLength = 10;

// 1 to 155 characters, each an ASCII letter, an ASCII digit, "." or "-".
[[nodiscard]] bool isSigningIdentifier(std::string_view identifier);
// Exactly 10 characters, each an ASCII upper-case letter or an ASCII digit.
[[nodiscard]] bool isTeamIdentifier(std::string_view teamID);

// anchor apple generic and identifier "<identifier>" and certificate leaf[subject.OU] = "<teamID>"
// Else which input breaks its rule.
[[nodiscard]] Expected<std::string, std::string> identifiedTeamCode(std::string_view identifier, std::string_view teamID);

}  // namespace vek::base::RequirementText
