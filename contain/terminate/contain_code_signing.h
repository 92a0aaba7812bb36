// ContainSigning: how what is known of a process's code becomes the signing facts
// the termination rules look at, and the seam through which a running process's
// facts are read from the operating system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/signing/code_requirement.h"
#include "contain/service/contain_contract.h"
#include "contain/terminate/contain_signing.h"

namespace vek::contain {

class ContainSigning {
 public:
  // Met by the OS maker's own code.
  static constexpr std::string_view appleRequirement = "anchor apple";

  virtual ~ContainSigning() = default;

  // The signing facts of the code process `pid` runs; none for a pid at most 0, a
  // process that is gone, and code that could not be read whole.
  [[nodiscard]] virtual std::optional<ContainSigningFacts> facts(std::int32_t pid) = 0;

  // "anchor apple generic and certificate leaf[subject.OU] = \"<teamID>\"": code the
  // product's own team signed.
  [[nodiscard]] static std::string ownTeamRequirement(std::string_view teamID);

  // The signing facts of code with `code`: `appleSigned` when it meets "anchor
  // apple", `platform` for the OS maker's own code (the anchor that marks platform
  // code here), `vekTeam` when it meets the own-team requirement of `teamID`. A
  // requirement text that does not parse is met by nothing.
  [[nodiscard]] static ContainSigningFacts factsOf(const base::CodeFacts& code,
                                                   std::string_view teamID = VEKContainContract::teamID);
};

}  // namespace vek::contain
