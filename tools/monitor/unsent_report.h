// UnsentReport: when the monitor tells of flow records that did not reach the
// collector. Under its service unit only standard error reaches the journal, and
// a collector that went away must show there without a line per failed send: one
// line as soon as records go unsent, then at most one per interval while more
// do, each with the count so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vek::tools {

class UnsentReport {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UnsentReport(Clock::duration interval) : interval_(interval) {}

  // The count of records not sent to tell of at `now`, given the count so far;
  // none when it has not grown since the last one told, or that was too recent.
  [[nodiscard]] std::optional<std::uint64_t> observe(std::uint64_t unsent, Clock::time_point now);
  // The same at the end of a run, when nothing waits for the interval.
  [[nodiscard]] std::optional<std::uint64_t> last(std::uint64_t unsent);

 private:
  const Clock::duration interval_;
  std::uint64_t told_ = 0;
  std::optional<Clock::time_point> toldAt_;
};

}  // namespace vek::tools
