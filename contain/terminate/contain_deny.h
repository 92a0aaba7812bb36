// ContainDeny: the fixed rules that keep a listener's process from being
// terminated, applied to the facts gathered about it. A pure function: the facts
// are read elsewhere, so the rules run the same against substitutes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contain/terminate/contain_proc.h"
#include "contain/terminate/contain_signing.h"

namespace vek::contain {

// Everything the target rules look at; each fact the system could not read is none.
struct ContainTargetFacts {
  std::int32_t pid = 0;
  std::optional<ContainProcIdentity> identity;
  std::optional<std::string> path;  // executable path
  std::optional<std::vector<std::string>> argv;
  std::optional<ContainSigningFacts> signing;
  std::int32_t selfPID = 0;            // the helper's own pid
  std::int32_t callerPID = -1;         // the requesting client's pid; -1 when unknown
  std::optional<std::string> homeDir;  // home directory of the target's effective user

  friend bool operator==(const ContainTargetFacts&, const ContainTargetFacts&) = default;
};

namespace ContainDeny {

// Nothing when every rule lets the target be terminated; else the refusal text of
// the first rule that objects, e.g. "root-owned process (never killed)".
// `teamID` is the product's signing team identifier, named in the refusal of the
// product's own code.
[[nodiscard]] std::optional<std::string> reason(const ContainTargetFacts& facts, std::string_view teamID);

}  // namespace ContainDeny

}  // namespace vek::contain
