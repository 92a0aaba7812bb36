// ContainStatusSnapshot: whether terminations are armed and, if not, why, worded
// as one line for an administrator. Read from the policy and the rate-limit state
// on demand; the helper's request handlers never consult it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "contain/terminate/contain_policy.h"

namespace vek::contain {

struct ContainStatusSnapshot {
  ContainPolicy::Load policy;
  bool latched = false;
  std::string latchReason;
  std::int64_t last10Min = 0;
  std::int64_t lastDay = 0;

  // The policy as the helper would load it and the state as its limiter would
  // read it, both under the root-owned-file rules for `requiredUID`; the kills
  // counted back from `now` (kills stamped in the future count too).
  [[nodiscard]] static ContainStatusSnapshot read(const std::string& policyPath, const std::string& statePath,
                                                  std::uint32_t requiredUID, std::chrono::system_clock::time_point now);

  // "kill daemon policy: DISARMED (<reason>) — report-only", or
  // "kill daemon policy: ARMED <mode>; allowed ports [..]; <latch>; kills a/b per 10 min, c/d per day".
  [[nodiscard]] std::string line() const;

  friend bool operator==(const ContainStatusSnapshot&, const ContainStatusSnapshot&) = default;
};

}  // namespace vek::contain
