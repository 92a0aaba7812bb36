#include "contain/isolation/isolation_operations.h"

#include "contain/isolation/host_isolation.h"
#include "contain/service/contain_event.h"
#include "contain/service/pf_control.h"
#include "contain/terminate/contain_text.h"

namespace vek::contain::IsolationOperations {

namespace {

// The recorded isolation (none without one), or the refusal when its file was not read.
base::Expected<std::optional<IsolationState>, std::string> readState(const Environment& env) {
  const auto bytes = env.readIsolation();
  if (auto problem = stateFileProblem("isolation state", bytes, VEKIsolation::maxFileBytes)) {
    return base::Unexpected(*std::move(problem));
  }
  if (!bytes) return std::optional<IsolationState>();
  return VEKIsolation::decode(*bytes);
}

std::string joined(const std::vector<std::string>& list, std::string_view separator) {
  std::string text;
  for (const auto& entry : list) {
    if (!text.empty()) text += separator;
    text += entry;
  }
  return text;
}

}  // namespace

Reply isolate(const Environment& env, const std::string& allow, std::int64_t minutes, std::uint32_t uid,
              std::int32_t callerPID) {
  const auto cleaned = VEKIsolation::clean(allow);
  if (const auto refused = VEKIsolation::refusal(cleaned, minutes)) {
    std::string detail = "allow=" + ContainText::firstCharacters(allow, 80);
    detail.append(" minutes=").append(std::to_string(minutes)).append(" :: ").append(*refused);
    (void)env.audit(ContainEvent::line("isolate-refused", callerPID, detail));
    return {false, *refused};
  }
  if (const auto refused = VEKIsolation::ownAddressRefusal(cleaned, env.localIPs())) {
    std::string detail = "allow=" + ContainText::firstCharacters(allow, 80);
    detail.append(" minutes=").append(std::to_string(minutes)).append(" :: ").append(*refused);
    (void)env.audit(ContainEvent::line("isolate-refused", callerPID, detail));
    return {false, *refused};
  }
  const auto now = env.now();
  const auto read = readState(env);
  if (!read) {
    (void)env.audit(ContainEvent::line("isolate-error", callerPID, "uid=" + std::to_string(uid) + " :: " + read.error()));
    return {false, read.error()};
  }
  const auto& recorded = *read;
  IsolationState state = recorded.value_or(IsolationState{.allow = {}, .until = now, .uid = uid, .pfToken = std::nullopt});
  state.allow = cleaned;
  state.until = now + std::chrono::minutes(minutes);
  state.uid = uid;

  if (auto refused = PfControl::load(env, VEKIsolation::anchor, VEKIsolation::rules(state.allow))) {
    return {false, *std::move(refused)};
  }
  // A recorded token the tool no longer holds is a previous boot's.
  const auto held = PfControl::heldOrFresh(env, state.pfToken);
  const bool tokenTaken = held && held != state.pfToken;
  state.pfToken = held;

  std::string detail = "uid=" + std::to_string(uid);
  detail.append(" allow=").append(joined(cleaned, ",")).append(" minutes=").append(std::to_string(minutes));
  const auto bytes = VEKIsolation::encode(state);
  if (!bytes || !env.writeIsolation(*bytes)) {
    // Without its record nothing would ever end this isolation: undo the step.
    if (recorded) {
      (void)PfControl::load(env, VEKIsolation::anchor, VEKIsolation::rules(recorded->allow));
    } else {
      PfControl::flush(env, VEKIsolation::anchor);
    }
    if (tokenTaken && state.pfToken) PfControl::release(env, *state.pfToken);
    (void)env.audit(ContainEvent::line("isolate-error", callerPID, detail + " :: isolation state not writable"));
    return {false, "isolation state not writable"};
  }
  (void)env.audit(ContainEvent::line("isolate-on", callerPID, detail));
  return {true, "isolated for " + std::to_string(minutes) + " min; still reachable: " + joined(cleaned, ", ")};
}

Reply release(const Environment& env, std::int32_t callerPID, const std::string& why) {
  auto read = readState(env);
  if (!read) return {false, read.error()};
  auto& state = *read;
  if (!state) return {false, "not isolated"};
  PfControl::giveUp(env, VEKIsolation::anchor, state->pfToken);
  (void)env.writeIsolation(std::nullopt);
  (void)env.audit(ContainEvent::line("isolate-off", callerPID, why));
  return {true, why};
}

bool heartbeat(const Environment& env) {
  const auto read = readState(env);
  if (!read || !*read) return false;
  IsolationState state = **read;
  if (state.until <= env.now()) return true;
  (void)PfControl::load(env, VEKIsolation::anchor, VEKIsolation::rules(state.allow));
  // After a reboot the recorded reference is gone and the rules filter nothing
  // until a fresh one is taken and recorded.
  const auto held = PfControl::heldOrFresh(env, state.pfToken);
  if (held == state.pfToken) return false;
  state.pfToken = held;
  const auto bytes = VEKIsolation::encode(state);
  if (!bytes || !env.writeIsolation(*bytes)) {
    // The fresh reference stays held: the isolation on record is in force, and
    // ends by its expiry like any other.
    (void)env.audit(ContainEvent::line("isolate-error", 0, "pf reference renewed :: isolation state not writable"));
  }
  return false;
}

}  // namespace vek::contain::IsolationOperations
