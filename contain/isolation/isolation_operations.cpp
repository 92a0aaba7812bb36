#include "contain/isolation/isolation_operations.h"

#include <cerrno>

#include "contain/isolation/host_isolation.h"
#include "contain/quarantine/quarantine_state.h"
#include "contain/service/damaged_state.h"
#include "contain/service/pf_control.h"
#include "contain/terminate/contain_text.h"

namespace vek::contain::IsolationOperations {

namespace {

const std::string statePath(VEKIsolation::statePath);

// What the state file says: the state, none without a file; a file that does not
// decode is kept aside first, and `damaged` says where. Or why the file was not
// read (over its limit, unreadable), left as it is.
struct Recorded {
  std::optional<IsolationState> state;
  std::optional<DamagedState::Damaged> damaged;
};

base::Expected<Recorded, std::string> readState(const Environment& env, std::int32_t callerPID) {
  const auto bytes = env.readIsolation();
  if (auto problem = stateFileProblem("isolation state", bytes, VEKIsolation::maxFileBytes)) {
    return base::Unexpected(*std::move(problem));
  }
  if (!bytes) return Recorded{};
  auto state = VEKIsolation::decode(*bytes);
  if (state) return Recorded{std::move(state), std::nullopt};
  return Recorded{std::nullopt, DamagedState::keepAside(env, statePath, callerPID)};
}

std::string joined(const std::vector<std::string>& list, std::string_view separator) {
  std::string text;
  for (const auto& entry : list) {
    if (!text.empty()) text += separator;
    text += entry;
  }
  return text;
}

// Adds `more` to the failures told so far.
void add(std::optional<std::string>& failures, const std::optional<std::string>& more) {
  if (!more) return;
  failures = failures ? *failures + "; " + *more : *more;
}

// The helper's references are its two owners' (quarantine and isolation). When
// the isolation's record is lost, its reference is whichever one the tool holds
// that the quarantine's record does not name; given back, so a damaged file never
// keeps filtering on. When the quarantine's record cannot be read either, nothing
// is given back: the quarantine's own reference might go with it. What could not
// be given back, for the log.
std::optional<std::string> releaseUnrecorded(const Environment& env) {
  std::optional<std::string> quarantineToken;
  const auto bytes = env.readQuarantine();
  if (bytes) {
    const auto quarantine = VEKQuarantine::decode(*bytes);
    if (!quarantine) return "pf references kept: the quarantine state does not decode, so its own is not known";
    quarantineToken = quarantine->pfToken;
  } else if (bytes.error() != ENOENT) {
    return "pf references kept: the quarantine state cannot be read, so its own is not known";
  }
  const auto held = PfControl::heldTokens(env);
  if (!held) return held.error();
  std::optional<std::string> failures;
  for (const auto& token : *held) {
    if (token != quarantineToken) add(failures, PfControl::release(env, token));
  }
  return failures;
}

// Puts back what an isolate step changed before it failed: the rules of the
// isolation on record (an empty anchor without one) and a reference taken in the
// step. What could not be put back.
std::optional<std::string> undo(const Environment& env, const std::optional<IsolationState>& recorded,
                                const std::optional<std::string>& taken) {
  std::optional<std::string> failures;
  add(failures, recorded ? PfControl::load(env, VEKIsolation::anchor, VEKIsolation::rules(recorded->allow))
                         : PfControl::flush(env, VEKIsolation::anchor));
  if (taken) add(failures, PfControl::release(env, *taken));
  return failures;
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
    logEvent(env, "isolate-refused", callerPID, detail);
    return {false, *refused};
  }
  const auto now = env.now();
  // A damaged record is kept aside and replaced: its rules by these, its
  // reference, which the record no longer names, given back. One that could not
  // be kept aside is the only copy of what was lost, and stays as it is.
  const auto read = readState(env, callerPID);
  std::optional<std::string> unread = read ? std::nullopt : std::optional(read.error());
  if (read && read->damaged && !read->damaged->keptAside) unread = DamagedState::refusal(read->damaged->text, statePath);
  if (unread) {
    logEvent(env, "isolate-error", callerPID, "uid=" + std::to_string(uid) + " :: " + *unread);
    return {false, *unread};
  }
  const auto& recorded = read->state;
  IsolationState state = recorded.value_or(IsolationState{.allow = {}, .until = now, .uid = uid, .pfToken = std::nullopt});
  state.allow = cleaned;
  state.until = now + std::chrono::minutes(minutes);
  state.uid = uid;

  if (auto notLoaded = PfControl::load(env, VEKIsolation::anchor, VEKIsolation::rules(state.allow))) {
    return {false, *std::move(notLoaded)};
  }
  std::string detail = "uid=" + std::to_string(uid);
  detail.append(" allow=").append(joined(cleaned, ",")).append(" minutes=").append(std::to_string(minutes));
  // A step that cannot be put in force and on record whole is undone: the host is
  // never left isolated without a record that ends it, nor answered isolated
  // while nothing filters.
  const auto failed = [&](const std::string& why, const std::optional<std::string>& taken) {
    std::string logged = detail + " :: " + why;
    if (const auto left = undo(env, recorded, taken)) logged.append("; not undone: ").append(*left);
    logEvent(env, "isolate-error", callerPID, logged);
    return OperationReply{false, why};
  };
  if (read->damaged) {
    if (const auto kept = releaseUnrecorded(env)) logEvent(env, "isolate-error", callerPID, detail + " :: " + *kept);
  }
  // A recorded token the tool no longer holds is a previous boot's.
  const auto held = PfControl::heldOrFresh(env, state.pfToken);
  if (!held) return failed(held.error(), std::nullopt);
  const std::optional<std::string> taken = *held != state.pfToken ? std::optional(*held) : std::nullopt;
  state.pfToken = *held;

  const auto bytes = VEKIsolation::encode(state);
  if (!bytes || !env.writeIsolation(*bytes)) return failed("isolation state not writable", taken);
  logEvent(env, "isolate-on", callerPID, detail);
  return {true, "isolated for " + std::to_string(minutes) + " min; still reachable: " + joined(cleaned, ", ")};
}

OperationReply release(const Environment& env, std::int32_t callerPID, const std::string& why) {
  const auto read = readState(env, callerPID);
  // The anchor is emptied whatever the file says: a record lost, unreadable or
  // damaged must never keep the host cut off. What cannot be removed is
  // reported, and the record stays with the rules it describes. A reference the
  // tool did not take back is logged; the host is released all the same.
  std::optional<std::string> token = read && read->state ? read->state->pfToken : std::nullopt;
  const auto given = PfControl::giveUp(env, VEKIsolation::anchor, token);
  if (given.notRemoved) {
    logEvent(env, "isolate-error", callerPID, why + " :: " + *given.notRemoved);
    return {false, *given.notRemoved};
  }
  if (given.notReleased) logEvent(env, "isolate-error", callerPID, why + " :: " + *given.notReleased);
  if (!read || read->damaged) {
    if (const auto kept = releaseUnrecorded(env)) logEvent(env, "isolate-error", callerPID, why + " :: " + *kept);
  }
  if (!read) return {false, read.error()};
  const auto& [state, damaged] = *read;
  if (!state && !damaged) return {false, "not isolated"};
  if (damaged && !damaged->keptAside) {
    // The file is the only copy of what was lost: it stays for an administrator.
    const std::string text = damaged->text + ": the rules are removed and the file is left as it is until an "
                             "administrator repairs or removes " + statePath;
    logEvent(env, "isolate-error", callerPID, why + " :: " + text);
    return {false, text};
  }
  (void)env.writeIsolation(std::nullopt);
  logEvent(env, "isolate-off", callerPID, damaged ? why + " :: " + damaged->text : why);
  return {true, why};
}

bool heartbeat(const Environment& env) {
  // A damaged record says neither until when nor whom to let through: its rules
  // stay as they are, logged, until an administrator releases the host.
  const auto read = readState(env, 0);
  if (!read) {
    logEvent(env, "isolate-error", 0, "heartbeat :: " + read.error());
    return false;
  }
  if (!read->state) return false;
  IsolationState state = *read->state;
  if (state.until <= env.now()) return true;
  // An isolation on record that is not in force is told at every heartbeat until
  // it is; no reference is taken over rules the tool refused.
  if (const auto notLoaded = PfControl::load(env, VEKIsolation::anchor, VEKIsolation::rules(state.allow))) {
    logEvent(env, "isolate-error", 0, "heartbeat :: " + *notLoaded);
    return false;
  }
  // After a reboot the recorded reference is gone and the rules filter nothing
  // until a fresh one is taken and recorded.
  const auto held = PfControl::heldOrFresh(env, state.pfToken);
  if (!held) {
    logEvent(env, "isolate-error", 0, "heartbeat :: " + held.error());
    return false;
  }
  if (*held == state.pfToken) return false;
  state.pfToken = *held;
  const auto bytes = VEKIsolation::encode(state);
  if (!bytes || !env.writeIsolation(*bytes)) {
    // The fresh reference stays held: the isolation on record is in force, and
    // ends by its expiry like any other.
    logEvent(env, "isolate-error", 0, "pf reference renewed :: isolation state not writable");
  }
  return false;
}

}  // namespace vek::contain::IsolationOperations
