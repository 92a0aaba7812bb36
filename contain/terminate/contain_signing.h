// ContainSigningFacts: what a process's code signature says about who made it,
// as far as the termination rules care: the platform's own code, or the product's.
#pragma once

namespace vek::contain {

struct ContainSigningFacts {
  bool appleSigned = false;  // satisfies the platform maker's anchor requirement
  bool platform = false;     // signed as a platform binary
  bool vekTeam = false;      // satisfies the product team's own requirement

  friend bool operator==(const ContainSigningFacts&, const ContainSigningFacts&) = default;
};

}  // namespace vek::contain
