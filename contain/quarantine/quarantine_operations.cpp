#include "contain/quarantine/quarantine_operations.h"

#include "base/expected.h"
#include "contain/service/damaged_state.h"
#include "contain/service/pf_control.h"
#include "contain/terminate/contain_text.h"

namespace vek::contain::QuarantineOperations {

namespace {

// The recorded quarantine, an empty one without a file; or why nothing may change:
// a file not read (over its limit, unreadable) is left as it is, and one that does
// not decode is kept aside. Taking either for an empty state would release every
// device, and a new file would lose the record for good.
base::Expected<QuarantineState, std::string> readState(const Environment& env, std::int32_t callerPID) {
  const auto bytes = env.readQuarantine();
  if (auto problem = stateFileProblem("quarantine state", bytes, VEKQuarantine::maxFileBytes)) {
    return base::Unexpected(*std::move(problem));
  }
  if (!bytes) return QuarantineState{};
  if (auto state = VEKQuarantine::decode(*bytes)) return *std::move(state);
  const std::string path(VEKQuarantine::statePath);
  return base::Unexpected(DamagedState::refusal(DamagedState::keepAside(env, path, callerPID).text, path));
}

}  // namespace

std::optional<std::string> qGuard(const Environment& env, const std::string& ip, const std::string& mac) {
  return qGuard(env, ip, mac, env.arp());
}

std::optional<std::string> qGuard(const Environment& env, const std::string& ip, const std::string& mac,
                                  const NeighbourTable& neighbours) {
  const auto gateways = env.gateways();
  std::set<std::string> gatewayMACs;
  for (const auto& gateway : gateways) {
    if (const auto found = neighbours.macOf.find(gateway); found != neighbours.macOf.end()) gatewayMACs.insert(found->second);
  }
  return VEKQuarantine::refusal(ip, mac, env.localIPs(), env.localMACs(), gateways, gatewayMACs);
}

std::pair<QuarantineState, std::optional<std::string>> qApply(const Environment& env, QuarantineState state,
                                                             std::int32_t callerPID) {
  std::optional<std::string> error;
  const std::string rules = VEKQuarantine::pfRules(state.entries);
  if (!rules.empty()) {
    error = PfControl::load(env, VEKQuarantine::anchor, rules + VEKQuarantine::etherRules(state.entries));
    // A reference over rules the tool refused would filter by whatever the anchor
    // held before; the entries are recorded all the same, for the next sync.
    if (!error) {
      auto held = PfControl::heldOrFresh(env, state.pfToken);
      state.pfToken = held ? std::optional(*held) : std::nullopt;
      if (!held) error = held.error();
    }
  } else {
    const auto given = PfControl::giveUp(env, VEKQuarantine::anchor, state.pfToken);
    error = given.notRemoved;
    // The devices are free all the same: the rules are gone.
    if (given.notReleased) logEvent(env, "quarantine-error", callerPID, *given.notReleased);
  }
  if (const auto bytes = VEKQuarantine::encode(state); bytes && !env.writeQuarantine(*bytes)) {
    error = error.value_or("") + " state not writable";
  }
  return {std::move(state), std::move(error)};
}

OperationReply quarantine(const Environment& env, const std::string& ip, const std::string& mac, std::int64_t hours,
                 std::uint32_t uid, std::int32_t callerPID) {
  const std::string shortIP = ContainText::firstCharacters(ip, 15);
  const auto normal = VEKQuarantine::normMAC(mac);
  if (!normal) {
    logEvent(env, "quarantine-refused", callerPID, "ip=" + shortIP + " bad mac");
    return {false, "not a MAC address"};
  }
  if (const auto refused = qGuard(env, ip, *normal)) {
    logEvent(env, "quarantine-refused", callerPID, "ip=" + shortIP + " mac=" + *normal + " :: " + *refused);
    return {false, *refused};
  }
  auto recorded = readState(env, callerPID);
  if (!recorded) {
    logEvent(env, "quarantine-error", callerPID, "ip=" + shortIP + " mac=" + *normal + " :: " + recorded.error());
    return {false, recorded.error()};
  }
  auto [upserted, message] = VEKQuarantine::upsert(*std::move(recorded), ip, *normal, hours, uid, env.now());
  if (!upserted) return {false, message};
  const auto [applied, error] = qApply(env, *std::move(upserted), callerPID);
  std::string detail = "ip=" + ip;
  detail.append(" mac=").append(*normal).append(" uid=").append(std::to_string(uid));
  detail.append(" hours=").append(std::to_string(hours)).append(" :: ").append(error.value_or(message));
  logEvent(env, error ? "quarantine-error" : "quarantine-on", callerPID, detail);
  if (error) return {false, *error};
  return {true, message};
}

OperationReply release(const Environment& env, const std::string& ip, const std::string& mac, std::int32_t callerPID) {
  const std::string normal = VEKQuarantine::normMAC(mac).value_or(mac);
  auto recorded = readState(env, callerPID);
  if (!recorded) return {false, recorded.error()};
  auto [remaining, removed] = VEKQuarantine::remove(*std::move(recorded), ip, normal);
  if (removed.empty()) return {false, "not quarantined"};
  const auto [applied, error] = qApply(env, std::move(remaining), callerPID);
  for (const auto& entry : removed) logEvent(env, "quarantine-release", callerPID, "ip=" + entry.ip + " mac=" + entry.mac);
  if (error) return {false, *error};
  return {true, "released"};
}

std::string sync(const Environment& env, std::int32_t callerPID) {
  auto recorded = readState(env, callerPID);
  if (!recorded) {
    // Nothing is expired or followed: the rules in force stay until the file is mended.
    logEvent(env, "quarantine-error", callerPID, recorded.error());
    return "{}";
  }
  const NeighbourTable neighbours = env.arp();
  const auto guard = [&env, &neighbours](const std::string& ip, const std::string& mac) {
    return qGuard(env, ip, mac, neighbours);
  };
  auto [ticked, events] = VEKQuarantine::tick(*std::move(recorded), env.now(), neighbours, guard);
  for (const auto& event : events) {
    const std::string_view name = std::string_view(event).substr(0, event.find(' '));
    logEvent(env, name.empty() ? std::string_view("quarantine") : name, callerPID, event);
  }
  const auto [applied, error] = qApply(env, std::move(ticked), callerPID);
  // Its caller sees only the state: a quarantine on record that is not in force
  // is told in the log, at every sync until it is.
  if (error) logEvent(env, "quarantine-error", callerPID, "sync :: " + *error);
  const auto bytes = VEKQuarantine::encode(applied);
  if (!bytes) return "{}";
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace vek::contain::QuarantineOperations
