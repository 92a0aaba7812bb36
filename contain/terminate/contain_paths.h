// The containment helper's fixed file locations and limits.
#pragma once

#include <string_view>

namespace vek::contain {

namespace ContainPaths {
inline constexpr std::string_view dir = "/Library/Application Support/VEK";
inline constexpr std::string_view policy = "/Library/Application Support/VEK/contain.policy";
inline constexpr std::string_view state = "/Library/Application Support/VEK/contain.state";
inline constexpr std::string_view logDir = "/Library/Logs/VEK";
inline constexpr std::string_view log = "/Library/Logs/VEK/contain.log";
inline constexpr std::string_view witness = "/Library/Application Support/VEK/witness.json";
}  // namespace ContainPaths

namespace ContainCaps {
// The highest budgets a policy may set.
inline constexpr int maxPer10Min = 3;
inline constexpr int maxPerDay = 10;
// The rate windows, in seconds.
inline constexpr double window10Min = 600.0;
inline constexpr double windowDay = 86400.0;
}  // namespace ContainCaps

}  // namespace vek::contain
