// The part of a substitute Environment that no test of the network or the service
// looks at: no policy (disarmed), no processes to look at or signal, this helper
// as pid 1. Each test's substitute starts from it and sets what it watches.
#pragma once

#include <cerrno>

#include "contain/service/contain_environment.h"

namespace vek::contain::testing {

// A substitute's state file as the helper reads it: its bytes, or no file.
[[nodiscard]] inline StateFileBytes stateFileOf(const std::optional<std::vector<std::uint8_t>>& file) {
  if (!file) return base::Unexpected(ENOENT);
  return *file;
}

[[nodiscard]] inline Environment quietEnvironment() {
  return {
      .loadPolicy = [] { return ContainPolicy::Load::disarmed("policy missing"); },
      .localIPs = [] { return std::set<std::string>{}; },
      .identity = [](std::int32_t) { return std::nullopt; },
      .path = [](std::int32_t) { return std::nullopt; },
      .argv = [](std::int32_t) { return std::nullopt; },
      .listens = [](std::int32_t, std::int64_t, const std::string&) { return false; },
      .signing = [](std::int32_t) { return std::nullopt; },
      .homeDirectory = [](std::uint32_t) { return std::nullopt; },
      .audit = [](const std::string&) { return true; },
      .pin = [](std::int32_t) { return std::nullopt; },
      .sendTerm = [](const ProcessPin&) { return 0; },
      .selfPID = 1,
      .readWitness = [] { return stateFileOf(std::nullopt); },
  };
}

}  // namespace vek::contain::testing
