// The termination decision: whether the helper may send SIGTERM to the process a
// client saw listening on an IPv4 address and port, decided in one fixed order of
// checks, each outcome written to the audit log and answered with a result code
// and a message. It reads and changes the world only through the Environment and
// the rate limiter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contain/service/contain_environment.h"
#include "contain/terminate/contain_rate_limiter.h"

namespace vek::contain {

enum class VEKContainResult : std::int64_t { killed = 0, refused = 1, stale = 2, rateLimited = 3, disarmed = 4, error = 5 };

namespace VEKContainResults {
inline constexpr std::array<VEKContainResult, 6> allCases = {VEKContainResult::killed,      VEKContainResult::refused,
                                                             VEKContainResult::stale,       VEKContainResult::rateLimited,
                                                             VEKContainResult::disarmed,    VEKContainResult::error};
// "killed", "refused", "stale", "rate-limited", "disarmed", "error": also the
// event name of the outcome in the audit log.
[[nodiscard]] std::string_view label(VEKContainResult result);
// The result of raw value 0...5; none for any other number.
[[nodiscard]] std::optional<VEKContainResult> fromRaw(std::int64_t raw);
}  // namespace VEKContainResults

struct CloseListenerRequest {
  std::string ip;
  std::int64_t port = 0;
  std::int32_t pid = 0;
  std::string expectedPath;
  std::int64_t startSec = 0;
  std::int32_t startUsec = 0;
  std::int32_t callerPID = -1;  // -1 without caller identity

  friend bool operator==(const CloseListenerRequest&, const CloseListenerRequest&) = default;
};

struct ContainDecision {
  VEKContainResult result = VEKContainResult::error;
  std::string message;

  friend bool operator==(const ContainDecision&, const ContainDecision&) = default;
};

// "ip=<first 15 characters> port=<port> pid=<pid> path=<last 120 characters>
// start=<sec>.<usec>": the request as every log line of it names it.
[[nodiscard]] std::string requestText(const CloseListenerRequest& request);

// The decision in its twenty steps; the first that fires ends it. Runs on the
// service's serial work queue. The target is held (Environment::pin) from its
// re-verification to the signal, so the process signalled is the one re-verified.
[[nodiscard]] ContainDecision decide(const Environment& env, ContainRateLimiter& limiter,
                                     const CloseListenerRequest& request);

}  // namespace vek::contain
