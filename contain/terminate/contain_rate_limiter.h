// ContainRateLimiter: rations terminations and shuts them off when the policy's
// budgets are exceeded, until an administrator re-arms by editing or removing
// the root-owned state file. Also allows one termination per port per boot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contain/terminate/contain_policy.h"

namespace vek::contain {

class ContainRateLimiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The kernel's boot time in whole seconds; a change means the machine rebooted.
  using BootTime = std::function<std::int64_t()>;

  struct State {
    std::vector<double> kills;  // seconds since 1970-01-01 00:00 UTC, in the order recorded
    bool latched = false;
    std::string latchReason;                  // may be empty
    std::int64_t bootSec = 0;                 // the boot that portsThisBoot belongs to
    std::vector<std::int64_t> portsThisBoot;  // each once, in order of first action

    friend bool operator==(const State&, const State&) = default;
  };

  // Allowed, or denied with the text the helper logs and returns.
  struct Decision {
    std::optional<std::string> denial;

    static Decision allow() { return {}; }
    static Decision deny(std::string text) { return {std::move(text)}; }
    bool allowed() const { return !denial; }

    friend bool operator==(const Decision&, const Decision&) = default;
  };

  struct Counts {
    std::int64_t last10Min = 0;
    std::int64_t lastDay = 0;

    friend bool operator==(const Counts&, const Counts&) = default;
  };

  // Ends every text that tells of a latch: only a person can open it again.
  static constexpr std::string_view adminMustReArm = " \u2014 admin must re-arm";

  // Reads the state file at once. `requiredUID` owns the file and its folder (0 in
  // the helper); `now` and `boot` are read on every roll, count and record.
  ContainRateLimiter(std::string path, std::uint32_t requiredUID, Clock now, BootTime boot);
  ContainRateLimiter(const ContainRateLimiter&) = delete;
  ContainRateLimiter& operator=(const ContainRateLimiter&) = delete;

  // The system clock, the production `now`.
  static Clock systemClock();
  // Seconds since 1970-01-01 00:00 UTC, the unit of State::kills.
  [[nodiscard]] static double secondsSince1970(std::chrono::system_clock::time_point time);

  // The state in the file at `path`; never fails. An unsafe folder, an unreadable
  // or unparseable file gives a latched state (in memory only; the file is left as
  // it is), so that terminations stop. No file yet gives a new, open state.
  [[nodiscard]] static State read(const std::string& path, std::uint32_t requiredUID);

  // Re-reads the file, then re-applies a latch that could not be written.
  void reload();

  // Drops kills a day old or older and kills more than 60 s in the future; forgets
  // the ports of an earlier boot. In memory only.
  void roll();

  // Kills within 600 s and within 86400 s of now, ignoring those more than 60 s
  // in the future. Changes nothing.
  [[nodiscard]] Counts counts() const;

  // None when open; else the reason, "latched" when the file gave none.
  [[nodiscard]] std::optional<std::string> latchReason() const;

  // Whether one more termination on `port` is allowed. A request that would reach
  // either budget latches (persisted when possible) and is itself denied; a port
  // already acted on this boot is denied without latching.
  [[nodiscard]] Decision check(std::int64_t port, const ContainPolicy& policy);

  // Counts one termination on `port` and writes the file; true when written. The
  // new entries stay in memory even when the write fails.
  [[nodiscard]] bool record(std::int64_t port);

  // The state file's bytes: compact JSON, keys sorted, format version "v" 1.
  [[nodiscard]] std::vector<std::uint8_t> encoded() const;

  const std::string& path() const { return path_; }
  std::uint32_t requiredUID() const { return requiredUID_; }
  const State& state() const { return state_; }
  // A latch reason that could not be written; holds until the process ends.
  const std::optional<std::string>& unpersistedLatch() const { return unpersistedLatch_; }

 private:
  void rollAt(double now);
  [[nodiscard]] Counts countsAt(double now) const;
  [[nodiscard]] Decision latch(std::string reason);
  [[nodiscard]] bool persist() const;

  std::string path_;
  std::uint32_t requiredUID_;
  Clock now_;
  BootTime boot_;
  State state_;
  std::optional<std::string> unpersistedLatch_;
};

}  // namespace vek::contain
