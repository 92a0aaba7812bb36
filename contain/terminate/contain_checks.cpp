/*
 * Decides whether a port, an address and a process identity may be acted on. Each check returns
 * the first reason for refusal that applies, or nothing when it passes, so the order of the tests
 * also decides which message is reported.
 */
#include "contain/terminate/contain_checks.h"

#include <algorithm>

#include "contain/terminate/contain_deny_list.h"
#include "contain/terminate/contain_ipv4.h"
#include "contain/terminate/contain_text.h"

namespace vek::contain::ContainChecks {

namespace {
// How much of a path a refusal quotes: the tail, where paths differ.
constexpr std::size_t quotedPathCharacters = 80;
}  // namespace

std::optional<std::string> portReason(std::int64_t port, const ContainPolicy& policy) {
  const std::string number = std::to_string(port);
  if (port < 1 || port > 65535) return "port " + number + " out of range";
  // Tested before the policy, so a protected port is refused whatever the policy holds.
  if (std::ranges::find(ContainDenyList::protectedPorts, port) != ContainDenyList::protectedPorts.end()) {
    return "port " + number + " is protected (OpenClaw gateway)";
  }
  // With an empty set the lookup below would match no port and every one would pass, so an empty
  // policy refuses instead.
  if (policy.allowedPorts.empty()) return "policy allowedPorts is empty: refusing everything";
  if (policy.allowedPorts.contains(port)) return "port " + number + " is an allowed port in the policy";
  return std::nullopt;
}

std::optional<std::string> addressReason(const std::string& ip, const std::set<std::string>& localIPs) {
  // Coming first, this keeps malformed text out of the later messages, which quote the address.
  if (!ContainIPv4::isValid(ip)) return "malformed IPv4 address";
  if (ip == "0.0.0.0" || ContainIPv4::isLoopback(ip)) return ip + " is not a routable local address";
  // An exact text comparison, so the set must spell addresses the same way.
  if (localIPs.contains(ip)) return std::nullopt;
  return ip + " is not an address of this Mac";
}

std::optional<std::string> identityMismatch(const std::string& expectedPath, std::int64_t expectedStartSec,
                                            std::int32_t expectedStartUsec, const ContainProcIdentity& live,
                                            const std::optional<std::string>& livePath) {
  if (!livePath) return "process path unreadable";
  // An empty expected path is refused even if the live path is empty too.
  if (expectedPath.empty() || expectedPath != *livePath) {
    return "path changed (expected " + ContainText::lastCharacters(expectedPath, quotedPathCharacters) + ", now " +
           ContainText::lastCharacters(*livePath, quotedPathCharacters) + ")";
  }
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615. Seconds and
  // microseconds must both match, since a reused pid can run the same path.
  if (expectedStartSec < 0 || expectedStartUsec < 0 || static_cast<std::uint64_t>(expectedStartSec) != live.startSec ||
      static_cast<std::uint64_t>(expectedStartUsec) != live.startUsec) {
    return "start time changed (pid reused)";
  }
  return std::nullopt;
}

}  // namespace vek::contain::ContainChecks
