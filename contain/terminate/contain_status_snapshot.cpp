/*
 * Combines the policy loaded from one file with the latch and kill times read from another, then
 * words the result as a single line. read() does the loading and counting, while line() uses
 * nothing but the stored fields, so a snapshot keeps its answer when the files change later.
 */
#include "contain/terminate/contain_status_snapshot.h"

#include "contain/terminate/contain_paths.h"
#include "contain/terminate/contain_rate_limiter.h"

namespace vek::contain {

ContainStatusSnapshot ContainStatusSnapshot::read(const std::string& policyPath, const std::string& statePath,
                                                  std::uint32_t requiredUID,
                                                  std::chrono::system_clock::time_point now) {
  auto state = ContainRateLimiter::read(statePath, requiredUID);
  ContainStatusSnapshot snapshot{.policy = ContainPolicy::load(policyPath, requiredUID),
                                 .latched = state.latched,
                                 .latchReason = std::move(state.latchReason)};
  const double t = ContainRateLimiter::secondsSince1970(now);
  for (const double kill : state.kills) {
    // The two windows are tested separately, so a kill 10 s old adds to both counts and one 700 s
    // old to the day count alone.
    if (t - kill < ContainCaps::window10Min) ++snapshot.last10Min;
    if (t - kill < ContainCaps::windowDay) ++snapshot.lastDay;
  }
  return snapshot;
}

std::string ContainStatusSnapshot::line() const {
  const auto armed = policy.policy();
  // Returns before the ports and limits are used, because they come from an armed policy.
  if (!armed) return "kill daemon policy: DISARMED (" + policy.reason().value_or("") + ") \u2014 report-only";
  std::string ports = "[";
  for (const std::int64_t port : armed->allowedPorts) {  // a std::set: ascending
    if (ports.size() > 1) ports += ", ";
    ports += std::to_string(port);
  }
  ports += "]";
  // An empty reason becomes the word latched, so the text after the colon is not blank.
  const std::string latch = latched ? "LATCH SHUT: " + (latchReason.empty() ? std::string("latched") : latchReason) +
                                          std::string(ContainRateLimiter::adminMustReArm)
                                    : std::string("latch open");
  return "kill daemon policy: ARMED " +
         std::string(armed->dryRun ? "dry-run (verifies, never signals)" : "LIVE (SIGTERM)") + "; allowed ports " +
         ports + "; " + latch + "; kills " + std::to_string(last10Min) + "/" + std::to_string(armed->maxPer10Min) +
         " per 10 min, " + std::to_string(lastDay) + "/" + std::to_string(armed->maxPerDay) + " per day";
}

}  // namespace vek::contain
