// LiveEarCounters: the counter line under the capture status, with what the helper
// reports, what the application decoded and the stall verdict; EarStallDetector:
// the verdict, when neither count has moved for a while.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vek::ear {

struct LiveEarCounters {
  std::optional<std::uint32_t> received;  // frames the capture device received; none until the helper said
  std::optional<std::uint32_t> dropped;   // dropped by the device plus shed by the relay; none until known
  std::int64_t delivered = 0;             // frames decoded on this side
  bool stalled = false;

  // "frames: 120 (dropped 3) · delivered 117", unknown counts as "?", and
  // " · STALLED — no new frames" after it when stalled.
  [[nodiscard]] std::string displayText() const;

  friend bool operator==(const LiveEarCounters&, const LiveEarCounters&) = default;
};

// Growth is any counter moving forward. A helper that restarted and counts from 0
// again shows no growth, but its lower count is kept, so its next frame is growth.
struct EarStallDetector {
  static constexpr double defaultStallAfter = 15;

  explicit EarStallDetector(double stallAfterSeconds = defaultStallAfter) : stallAfter(stallAfterSeconds) {}

  double stallAfter;
  std::optional<std::uint32_t> lastReceived;
  std::int64_t lastDelivered = -1;
  std::optional<double> lastGrowth;

  // True when neither count has grown for `stallAfter` seconds or more before `at`
  // (seconds on any steady scale). The first observation is always growth.
  [[nodiscard]] bool observe(std::optional<std::uint32_t> received, std::int64_t delivered, double at);

  friend bool operator==(const EarStallDetector&, const EarStallDetector&) = default;
};

}  // namespace vek::ear
