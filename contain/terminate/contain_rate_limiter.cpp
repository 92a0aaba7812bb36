/*
 * Keeps the kill history and the latch in memory and mirrors them to a JSON state file. The
 * constructor and reload fill the state through read, which turns a failed check or parse into a
 * latched state instead of an error. check and record both roll the state to the current time and
 * boot before using it. check leaves the history without a new entry, so whoever goes on to
 * terminate must call record, or neither the budgets nor the port rule will see that kill.
 */
#include "contain/terminate/contain_rate_limiter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/json.h"
#include "contain/terminate/contain_paths.h"
#include "base/root_file.h"

namespace vek::contain {

namespace {

using base::JSON;
using base::JSONError;

// Bounds what is read into memory; a file of 65537 bytes is refused and latches.
constexpr std::int64_t maxStateBytes = 65536;
// A kill stamped further ahead than this is a clock that jumped back, not a kill.
constexpr double futureSlack = 60.0;

// The history stays empty and bootSec stays 0: nothing from a rejected file is carried over, not
// even the parts that could be read.
ContainRateLimiter::State latchedState(std::string reason) {
  ContainRateLimiter::State state;
  state.latched = true;
  state.latchReason = std::move(reason);
  return state;
}

base::Expected<double, JSONError> readNumber(const JSON& value) {
  // JSON has no infinities and the reader refuses overflowing literals, so every
  // number is finite.
  if (!value.is_number()) return base::Unexpected(JSONError::typeMismatch("a number", value));
  return value.get<double>();
}

// The boot time as stored: any number, a fraction cut toward zero; none when it
// cannot be a 64-bit integer at all.
base::Expected<std::int64_t, JSONError> readBootSec(const JSON& value) {
  // Integer literals take the integer reader, because a double would lose digits above 2^53.
  if (!value.is_number_float()) return base::readInteger<std::int64_t>(value);
  const double number = value.get<double>();
  // Both bounds are powers of two that a double holds exactly. 2^63 itself is excluded because it
  // does not fit, and the cast below would be undefined for it; 1e19 is refused here, while -7.9
  // passes and becomes -7.
  if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) {
    return base::Unexpected(JSONError::dataCorrupted("boot time out of range"));
  }
  return static_cast<std::int64_t>(number);
}

std::optional<ContainRateLimiter::State> parseState(std::span<const std::uint8_t> data) {
  const auto document = base::parseJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!document || !document->is_object()) return std::nullopt;
  const JSON& object = *document;
  auto kills = base::readMember(object, "kills", [](const JSON& v) { return base::readArray(v, readNumber); });
  auto latched = base::readMember(object, "latched", base::readBool);
  auto reason = base::readMember(object, "latchReason", base::readString);
  auto boot = base::readMember(object, "bootSec", readBootSec);
  auto ports = base::readMember(object, "portsThisBoot",
                                [](const JSON& v) { return base::readArray(v, base::readInteger<std::int64_t>); });
  // One missing or mistyped member rejects the whole file. Other members, "v" among them, are not
  // looked at.
  if (!kills || !latched || !reason || !boot || !ports) return std::nullopt;
  return ContainRateLimiter::State{.kills = *std::move(kills),
                                   .latched = *latched,
                                   .latchReason = *std::move(reason),
                                   .bootSec = *boot,
                                   .portsThisBoot = *std::move(ports)};
}

std::string orLatched(const std::string& reason) { return reason.empty() ? "latched" : reason; }

}  // namespace

// Members are initialized in declaration order, so path_ and requiredUID_ must stay declared
// before state_, whose initializer reads them.
ContainRateLimiter::ContainRateLimiter(std::string path, std::uint32_t requiredUID, Clock now, BootTime boot)
    : path_(std::move(path)),
      requiredUID_(requiredUID),
      now_(std::move(now)),
      boot_(std::move(boot)),
      state_(read(path_, requiredUID_)) {}

ContainRateLimiter::Clock ContainRateLimiter::systemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

double ContainRateLimiter::secondsSince1970(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

ContainRateLimiter::State ContainRateLimiter::read(const std::string& path, std::uint32_t requiredUID) {
  // The folder is judged before the file, since whoever can write to the folder can replace the
  // file or make it disappear.
  if (auto problem = base::RootFile::dirProblem(base::RootFile::parentDirectory(path), requiredUID)) {
    return latchedState("state dir unsafe: " + *problem);
  }
  // lstat does not follow links, so a dangling link still counts as present and cannot pass for a
  // fresh start.
  struct stat info{};
  // Only a file that is not there is a fresh start; any other failure to look
  // falls through to the reader and latches with its reason.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return State{};
  const auto bytes = base::RootFile::read(path, requiredUID, maxStateBytes);
  if (!bytes) return latchedState("state file " + bytes.error());
  auto state = parseState(*bytes);
  if (!state) return latchedState("state file unparseable");
  return *std::move(state);
}

void ContainRateLimiter::reload() {
  state_ = read(path_, requiredUID_);
  // A latch found in the file keeps its own reason; the remembered one is applied when the file
  // reads as open.
  if (unpersistedLatch_ && !state_.latched) {
    state_.latched = true;
    state_.latchReason = *unpersistedLatch_;
  }
}

void ContainRateLimiter::roll() { rollAt(secondsSince1970(now_())); }

void ContainRateLimiter::rollAt(double now) {
  // A kill exactly 86400 s old is dropped, one exactly 60 s ahead is kept.
  std::erase_if(state_.kills,
                [now](double kill) { return !(kill <= now + futureSlack && now - kill < ContainCaps::windowDay); });
  const std::int64_t boot = boot_();
  if (boot != state_.bootSec) {
    state_.bootSec = boot;
    state_.portsThisBoot.clear();
  }
}

ContainRateLimiter::Counts ContainRateLimiter::counts() const { return countsAt(secondsSince1970(now_())); }

ContainRateLimiter::Counts ContainRateLimiter::countsAt(double now) const {
  Counts counts;
  for (const double kill : state_.kills) {
    // A kill ahead of now has a negative age and would fall inside both windows. counts does not
    // roll first, so the skip is needed here as well.
    if (kill > now + futureSlack) continue;
    if (now - kill < ContainCaps::window10Min) ++counts.last10Min;
    if (now - kill < ContainCaps::windowDay) ++counts.lastDay;
  }
  return counts;
}

std::optional<std::string> ContainRateLimiter::latchReason() const {
  if (!state_.latched) return std::nullopt;
  return orLatched(state_.latchReason);
}

ContainRateLimiter::Decision ContainRateLimiter::check(std::int64_t port, const ContainPolicy& policy) {
  if (state_.latched) return Decision::deny("latched: " + orLatched(state_.latchReason) + std::string(adminMustReArm));
  // One clock reading serves both the roll and the count, so the two agree on where the windows
  // end.
  const double now = secondsSince1970(now_());
  rollAt(now);
  const Counts counts = countsAt(now);
  // A policy can never raise the budgets above the fixed caps.
  const std::int64_t cap10Min = std::min<std::int64_t>(policy.maxPer10Min, ContainCaps::maxPer10Min);
  // The count covers kills already recorded: with a cap of 3 and three on record, the fourth
  // request is the one that latches. A cap of 0 latches on the first request.
  if (counts.last10Min >= cap10Min) return latch("more than " + std::to_string(cap10Min) + " kills in 10 min");
  const std::int64_t capDay = std::min<std::int64_t>(policy.maxPerDay, ContainCaps::maxPerDay);
  if (counts.lastDay >= capDay) return latch("more than " + std::to_string(capDay) + " kills in a day");
  // Tested after the budgets, so a request that hits both rules latches.
  if (std::find(state_.portsThisBoot.begin(), state_.portsThisBoot.end(), port) != state_.portsThisBoot.end()) {
    return Decision::deny("port " + std::to_string(port) + " already acted on this boot (one kill per port per boot)");
  }
  return Decision::allow();
}

ContainRateLimiter::Decision ContainRateLimiter::latch(std::string reason) {
  // The state must change before persist, which writes whatever state_ holds.
  state_.latched = true;
  state_.latchReason = reason;
  // A latch that cannot reach the file still holds in this process: reload would
  // otherwise read the old open state back and re-arm behind the administrator.
  if (!persist()) unpersistedLatch_ = reason;
  return Decision::deny("latched now: " + reason + std::string(adminMustReArm));
}

bool ContainRateLimiter::record(std::int64_t port) {
  const double now = secondsSince1970(now_());
  rollAt(now);
  state_.kills.push_back(now);
  // A repeated port adds another kill to the budgets but no second port entry.
  if (std::find(state_.portsThisBoot.begin(), state_.portsThisBoot.end(), port) == state_.portsThisBoot.end()) {
    state_.portsThisBoot.push_back(port);
  }
  return persist();
}

std::vector<std::uint8_t> ContainRateLimiter::encoded() const {
  JSON object = JSON::object();
  object["bootSec"] = state_.bootSec;
  object["kills"] = state_.kills;
  object["latchReason"] = state_.latchReason;
  object["latched"] = state_.latched;
  object["portsThisBoot"] = state_.portsThisBoot;
  object["v"] = 1;
  const std::string text = base::writeJSON(object);
  return {text.begin(), text.end()};
}

// Mode 0644 leaves the file writable by its owner alone; read rejects a file that group or others
// can write.
bool ContainRateLimiter::persist() const { return base::RootFile::writeAtomic(encoded(), path_, requiredUID_, 0644); }

}  // namespace vek::contain
