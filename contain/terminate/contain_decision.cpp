/*
 * Takes a request to terminate a listening process through a fixed chain of checks, from policy
 * and port to the process's identity, its listener and the deny rules, and ends at the first that
 * objects. Apart from a failed intent line, each exit goes through a small logger that writes the
 * outcome and returns the same message. Once the checks pass, the order is intent line, rate
 * record, pin, second look at the process and then the signal, or none in a dry run. The limiter
 * carries state from one request to the next, so calls are expected one at a time.
 */
#include "contain/terminate/contain_decision.h"

#include <sstream>

#include "contain/service/contain_contract.h"
#include "contain/service/contain_event.h"
#include "contain/terminate/contain_checks.h"
#include "contain/terminate/contain_deny.h"
#include "contain/terminate/contain_text.h"

namespace vek::contain {

std::string_view VEKContainResults::label(VEKContainResult result) {
  switch (result) {
    case VEKContainResult::killed: return "killed";
    case VEKContainResult::refused: return "refused";
    case VEKContainResult::stale: return "stale";
    case VEKContainResult::rateLimited: return "rate-limited";
    case VEKContainResult::disarmed: return "disarmed";
    case VEKContainResult::error: return "error";
  }
  // Reached only by a value outside the enumeration, such as one cast from an unchecked number.
  return "error";
}

std::optional<VEKContainResult> VEKContainResults::fromRaw(std::int64_t raw) {
  // The bound 5 is the highest enumerator; a new result has to raise it and join allCases, or its
  // raw value reads as none.
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<VEKContainResult>(raw);
}

std::string requestText(const CloseListenerRequest& request) {
  std::ostringstream text;
  text << "ip=" << ContainText::firstCharacters(request.ip, 15) << " port=" << request.port << " pid=" << request.pid
       << " path=" << ContainText::lastCharacters(request.expectedPath, 120) << " start=" << request.startSec << '.'
       << request.startUsec;
  return text.str();
}

namespace {

// One request's outcomes, each logged with the request text before it is given.
class Outcomes {
 public:
  Outcomes(const Environment& env, const CloseListenerRequest& request) : env_(env), request_(request) {}

  ContainDecision give(VEKContainResult result, std::string message) const {
    // A failed outcome line does not change the outcome.
    (void)env_.audit(
        ContainEvent::line(VEKContainResults::label(result), request_.callerPID, requestText(request_) + " :: " + message));
    return {result, std::move(message)};
  }

 private:
  // Both members refer to decide's own arguments, so an Outcomes must not outlive that call.
  const Environment& env_;
  const CloseListenerRequest& request_;
};

std::string endpoint(const CloseListenerRequest& request) {
  std::ostringstream text;
  text << request.ip << ':' << request.port;
  return text.str();
}

}  // namespace

ContainDecision decide(const Environment& env, ContainRateLimiter& limiter, const CloseListenerRequest& request) {
  const Outcomes outcome(env, request);
  const std::int32_t pid = request.pid;
  const std::string pidText = std::to_string(pid);

  const ContainPolicy::Load load = env.loadPolicy();
  const auto policy = load.policy();
  if (!policy) return outcome.give(VEKContainResult::disarmed, "disarmed: " + load.reason().value_or(""));
  if (auto reason = ContainChecks::portReason(request.port, *policy)) return outcome.give(VEKContainResult::refused, *reason);
  // Read again for each request, so a state file that became unreadable since the last one latches
  // before the process is looked at.
  limiter.reload();
  if (auto latch = limiter.latchReason()) {
    return outcome.give(VEKContainResult::rateLimited,
                        "latched: " + *latch + std::string(ContainRateLimiter::adminMustReArm));
  }
  if (auto reason = ContainChecks::addressReason(request.ip, env.localIPs())) {
    return outcome.give(VEKContainResult::refused, *reason);
  }
  if (pid <= 1) return outcome.give(VEKContainResult::refused, "pid " + pidText + " is system");
  if (pid == env.selfPID) return outcome.give(VEKContainResult::refused, "own pid");
  if (pid == request.callerPID) return outcome.give(VEKContainResult::refused, "the requesting app itself");

  const auto identity = env.identity(pid);
  if (!identity) return outcome.give(VEKContainResult::stale, "process " + pidText + " no longer exists");
  // Stands before the identity match, so a root process is answered as refused even when the
  // request's start time is out of date.
  if (identity->uid == 0 || identity->ruid == 0 || identity->svuid == 0) {
    return outcome.give(VEKContainResult::refused, "root-owned process (never killed)");
  }
  const auto livePath = env.path(pid);
  if (auto changed = ContainChecks::identityMismatch(request.expectedPath, request.startSec, request.startUsec, *identity, livePath)) {
    return outcome.give(VEKContainResult::stale, *changed);
  }
  if (!env.listens(pid, request.port, request.ip)) {
    return outcome.give(VEKContainResult::stale, "pid " + pidText + " does not own an IPv4 TCP listener on " + endpoint(request));
  }

  // Identity and path are the values read above, not fresh ones, so the deny rules judge exactly
  // what the re-verification below compares against.
  const ContainTargetFacts facts{.pid = pid,
                                 .identity = identity,
                                 .path = livePath,
                                 .argv = env.argv(pid),
                                 .signing = env.signing(pid),
                                 .selfPID = env.selfPID,
                                 .callerPID = request.callerPID,
                                 .homeDir = env.homeDirectory(identity->uid)};
  if (auto reason = ContainDeny::reason(facts, VEKContainContract::teamID)) return outcome.give(VEKContainResult::refused, *reason);
  if (const auto decision = limiter.check(request.port, *policy); decision.denial) {
    return outcome.give(VEKContainResult::rateLimited, *decision.denial);
  }

  // Written before anything changes: no termination goes unaudited.
  const char* intent = policy->dryRun ? "intent-dry-run" : "intent-kill";
  // Returned directly instead of through give, since the log has just failed to take a line.
  if (!env.audit(ContainEvent::line(intent, request.callerPID, requestText(request)))) {
    return {VEKContainResult::error, "audit log not writable \u2014 refusing (no unaudited kill)"};
  }
  // Counted before the signal, so an attempt that then goes stale, fails or is only a dry run
  // still uses up quota.
  if (!limiter.record(request.port)) return outcome.give(VEKContainResult::error, "rate state not writable \u2014 refusing");

  // Held from here to the signal: the process signalled is the one re-verified.
  const auto target = env.pin(pid);
  // Read after the pin: the other way round, the pid could pass to another process between the
  // look and the hold.
  const auto again = env.identity(pid);
  if (!target || !again || *again != *identity || env.path(pid) != livePath || !env.listens(pid, request.port, request.ip)) {
    return outcome.give(VEKContainResult::stale, "process changed between checks \u2014 not signalled");
  }
  // Placed after the re-verification, so a dry run exercises all but the signal. Its result is
  // killed too; the message and the intent's name tell it apart.
  if (policy->dryRun) {
    return outcome.give(VEKContainResult::killed,
                        "dry-run: every check passed for pid " + pidText + " on " + endpoint(request) + "; NO signal sent");
  }
  if (const std::int32_t error = env.sendTerm(*target); error != 0) {
    return outcome.give(VEKContainResult::error, "kill(SIGTERM) failed errno " + std::to_string(error));
  }
  return outcome.give(VEKContainResult::killed, "SIGTERM sent to pid " + pidText + " (" +
                                                     ContainText::lastCharacters(livePath.value_or(""), 80) + ") on " +
                                                     endpoint(request));
}

}  // namespace vek::contain
