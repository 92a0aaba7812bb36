#include "contain/isolation/isolation_operations.h"

#include "contain/isolation/host_isolation.h"
#include "contain/quarantine/quarantine_state.h"
#include "contain/service/contain_event.h"
#include "contain/service/damaged_state.h"
#include "contain/service/pf_control.h"
#include "contain/terminate/contain_text.h"

namespace vek::contain::IsolationOperations {

namespace {

// What the state file says: the state, none without a file; a file that does not
// decode is kept aside first, and `damaged` says where. Or why the file was not
// read (over its limit, unreadable), left as it is.
struct Recorded {
  std::optional<IsolationState> state;
  std::optional<std::string> damaged;
};

base::Expected<Recorded, std::string> readState(const Environment& env, std::int32_t callerPID) {
  const auto bytes = env.readIsolation();
  if (auto problem = stateFileProblem("isolation state", bytes, VEKIsolation::maxFileBytes)) {
    return base::Unexpected(*std::move(problem));
  }
  if (!bytes) return Recorded{};
  auto state = VEKIsolation::decode(*bytes);
  if (state) return Recorded{std::move(state), std::nullopt};
  return Recorded{std::nullopt, DamagedState::keepAside(env, std::string(VEKIsolation::statePath), callerPID)};
}

std::string joined(const std::vector<std::string>& list, std::string_view separator) {
  std::string text;
  for (const auto& entry : list) {
    if (!text.empty()) text += separator;
    text += entry;
  }
  return text;
}

// The helper's references are its two owners' (quarantine and isolation). When
// the isolation's record is lost, its reference is whichever one the tool holds
// that the quarantine's record does not name; given back, so a damaged file never
// keeps filtering on. When the quarantine's record cannot be read either, nothing
// is given back: the quarantine's own reference might go with it.
void releaseUnrecorded(const Environment& env) {
  std::optional<std::string> quarantineToken;
  if (const auto bytes = env.readQuarantine()) {
    const auto quarantine = VEKQuarantine::decode(*bytes);
    if (!quarantine) return;
    quarantineToken = quarantine->pfToken;
  }
  const auto held = PfControl::heldTokens(env);
  if (!held) return;
  for (const auto& token : *held) {
    if (token != quarantineToken) PfControl::release(env, token);
  }
}

}  // namespace

OperationReply isolate(const Environment& env, const std::string& allow, std::int64_t minutes, std::uint32_t uid,
              std::int32_t callerPID) {
  const auto cleaned = VEKIsolation::clean(allow);
  auto refused = VEKIsolation::refusal(cleaned, minutes);
  if (!refused) refused = VEKIsolation::ownAddressRefusal(cleaned, env.localIPs());
  if (refused) {
    std::string detail = "allow=" + ContainText::firstCharacters(allow, 80);
    detail.append(" minutes=").append(std::to_string(minutes)).append(" :: ").append(*refused);
    (void)env.audit(ContainEvent::line("isolate-refused", callerPID, detail));
    return {false, *refused};
  }
  const auto now = env.now();
  // A damaged record is kept aside and replaced: its rules by these, its
  // reference, which the record no longer names, given back.
  const auto read = readState(env, callerPID);
  if (!read) {
    (void)env.audit(ContainEvent::line("isolate-error", callerPID, "uid=" + std::to_string(uid) + " :: " + read.error()));
    return {false, read.error()};
  }
  const auto& recorded = read->state;
  IsolationState state = recorded.value_or(IsolationState{.allow = {}, .until = now, .uid = uid, .pfToken = std::nullopt});
  state.allow = cleaned;
  state.until = now + std::chrono::minutes(minutes);
  state.uid = uid;

  if (auto notLoaded = PfControl::load(env, VEKIsolation::anchor, VEKIsolation::rules(state.allow))) {
    return {false, *std::move(notLoaded)};
  }
  if (read->damaged) releaseUnrecorded(env);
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
      (void)PfControl::flush(env, VEKIsolation::anchor);
    }
    if (tokenTaken && state.pfToken) PfControl::release(env, *state.pfToken);
    (void)env.audit(ContainEvent::line("isolate-error", callerPID, detail + " :: isolation state not writable"));
    return {false, "isolation state not writable"};
  }
  (void)env.audit(ContainEvent::line("isolate-on", callerPID, detail));
  return {true, "isolated for " + std::to_string(minutes) + " min; still reachable: " + joined(cleaned, ", ")};
}

OperationReply release(const Environment& env, std::int32_t callerPID, const std::string& why) {
  const auto read = readState(env, callerPID);
  // The anchor is emptied whatever the file says: a record lost, unreadable or
  // damaged must never keep the host cut off. What cannot be removed is
  // reported, and the record stays with the rules it describes.
  std::optional<std::string> token = read && read->state ? read->state->pfToken : std::nullopt;
  if (const auto failed = PfControl::giveUp(env, VEKIsolation::anchor, token)) {
    (void)env.audit(ContainEvent::line("isolate-error", callerPID, why + " :: " + *failed));
    return {false, *failed};
  }
  if (!read || read->damaged) releaseUnrecorded(env);
  if (!read) return {false, read.error()};
  const auto& [state, damaged] = *read;
  if (!state && !damaged) return {false, "not isolated"};
  (void)env.writeIsolation(std::nullopt);
  (void)env.audit(ContainEvent::line("isolate-off", callerPID, damaged ? why + " :: " + *damaged : why));
  return {true, why};
}

bool heartbeat(const Environment& env) {
  // A damaged record says neither until when nor whom to let through: its rules
  // stay as they are, logged, until an administrator releases the host.
  const auto read = readState(env, 0);
  if (!read || !read->state) return false;
  IsolationState state = *read->state;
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
