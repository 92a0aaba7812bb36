// ContainChecks: the request-level checks of a termination: is the port one that
// may be acted on, is the address one of this machine's, and is the live process
// still the incarnation the client saw. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "contain/terminate/contain_policy.h"
#include "contain/terminate/contain_proc.h"

namespace vek::contain::ContainChecks {

// Nothing when a listener on `port` may be terminated under `policy`; else why
// not: out of range, protected, or sanctioned by the policy (an empty allowedPorts
// refuses everything).
[[nodiscard]] std::optional<std::string> portReason(std::int64_t port, const ContainPolicy& policy);

// Nothing when `ip` is a valid dotted IPv4 text among `localIPs` and neither the
// wildcard nor loopback; else why not.
[[nodiscard]] std::optional<std::string> addressReason(const std::string& ip, const std::set<std::string>& localIPs);

// Nothing when the live process has the path and start time the client expects;
// else what changed. An empty expected path, a negative expected time or an
// unreadable live path never match.
[[nodiscard]] std::optional<std::string> identityMismatch(const std::string& expectedPath,
                                                          std::int64_t expectedStartSec, std::int32_t expectedStartUsec,
                                                          const ContainProcIdentity& live,
                                                          const std::optional<std::string>& livePath);

}  // namespace vek::contain::ContainChecks
