// ContainDenyList: the ports, executable locations and tool folders whose
// processes are never terminated, whatever the policy says.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vek::contain::ContainDenyList {

// The OpenClaw gateway's port.
inline constexpr std::array<std::int64_t, 1> protectedPorts = {18789};

// Where the operating system keeps its own programs; tried in this order, so a
// refusal names the first that matches.
inline constexpr std::array<std::string_view, 10> protectedPathPrefixes = {
    "/System/",    "/usr/bin/", "/usr/sbin/", "/usr/libexec/",   "/usr/lib/",
    "/usr/share/", "/bin/",     "/sbin/",     "/Library/Apple/", "/Library/PrivilegedHelperTools/",
};

// OpenClaw's tool folder, below the target user's home directory.
inline constexpr std::string_view openClawToolsSubpath = "/.openclaw/tools/";

}  // namespace vek::contain::ContainDenyList
