// ContainPolicy: the administrator's switch and budgets for terminating listeners.
//
// Read afresh from a root-owned file for every request and status line, never
// cached, never written by the helper. A file that cannot be read or breaks any
// rule disarms terminations; the reason says which rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "contain/terminate/contain_checked.h"

namespace vek::contain {

struct ContainPolicy {
  bool armed = false;
  std::set<std::int64_t> allowedPorts;  // each 1...65535; a listener on one is never terminated
  std::int64_t maxPer10Min = 1;
  std::int64_t maxPerDay = 1;
  bool allowRootTargets = false;  // must be false in a valid policy
  std::string signal = "TERM";    // the only signal supported
  bool dryRun = false;

  // The seven keys of the policy file, exactly.
  static constexpr std::array<std::string_view, 7> keys = {"armed",           "allowedPorts", "maxPer10Min", "maxPerDay",
                                                           "allowRootTargets", "signal",       "dryRun"};

  // Armed with a valid policy, or disarmed with the reason why nothing may be terminated.
  struct Load;

  // The policy in the file's bytes, or the first rule they break.
  [[nodiscard]] static ContainChecked<ContainPolicy> parse(std::span<const std::uint8_t> data);
  // The policy file at `path`, read under the root-owned-file rules.
  [[nodiscard]] static Load load(const std::string& path, std::uint32_t requiredUID);

  friend bool operator==(const ContainPolicy&, const ContainPolicy&) = default;
};

struct ContainPolicy::Load {
  std::variant<ContainPolicy, std::string> value;

  static Load armedWith(ContainPolicy policy) { return {std::move(policy)}; }
  static Load disarmed(std::string reason) { return {std::move(reason)}; }

  std::optional<ContainPolicy> policy() const;
  std::optional<std::string> reason() const;

  friend bool operator==(const Load&, const Load&) = default;
};

}  // namespace vek::contain
