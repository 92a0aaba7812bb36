/*
 * Checks the counter line's exact text and the stall verdict over sequences of observations. Each
 * detector case feeds its steps in order to one detector, because every verdict depends on the
 * counts and the growth time kept from earlier steps. Times are plain numbers passed in, so no
 * test waits on a clock.
 */
#include "ear/client/live_ear_counters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::ear {
namespace {

TEST(LiveEarCounters, ShowsWhatIsKnownAndTheStall) {
  struct Case {
    LiveEarCounters counters;
    std::string text;
  };
  // The rows keep unknown apart from zero, as "?" against "0", and include the largest 32-bit
  // count.
  const std::vector<Case> cases = {
      {{120, 3, 117, false}, "frames: 120 (dropped 3) \u00b7 delivered 117"},
      {{std::nullopt, std::nullopt, 0, true}, "frames: ? (dropped ?) \u00b7 delivered 0 \u00b7 STALLED \u2014 no new frames"},
      {{4294967295U, std::nullopt, 9, false}, "frames: 4294967295 (dropped ?) \u00b7 delivered 9"},
      {{0, 0, 0, true}, "frames: 0 (dropped 0) \u00b7 delivered 0 \u00b7 STALLED \u2014 no new frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.counters.displayText(), c.text);
  }
}

TEST(EarStallDetector, StallsWhenNeitherCountMovesForTheInterval) {
  struct Step {
    std::optional<std::uint32_t> received;
    std::int64_t delivered;
    double at;
    bool stalled;
  };
  struct Case {
    std::string name;
    double stallAfter;
    std::vector<Step> steps;
  };
  // In the first case growth at 0 gives 14 - 0 < 15, then 15 - 0 >= 15, a stall. The delivered
  // frame at 16 restarts the interval, so 30 is still within it and 31 stalls again.
  const std::vector<Case> cases = {
      {"the default interval, then a delivered frame",
       EarStallDetector::defaultStallAfter,
       {{10, 5, 0, false}, {10, 5, 14, false}, {10, 5, 15, true}, {10, 6, 16, false}, {10, 6, 30, false}, {10, 6, 31, true}}},
      {"the first observation is growth, whatever its counts",
       2,
       {{std::nullopt, 0, 100, false}, {std::nullopt, 0, 101, false}, {std::nullopt, 0, 102, true}}},
      {"received growth alone is growth", 2, {{1, 0, 0, false}, {2, 0, 2, false}, {2, 0, 4, true}}},
      {"an unknown received count leaves the last one", 2, {{7, 0, 0, false}, {std::nullopt, 0, 1, false}, {7, 0, 2, true}}},
      {"a helper restart is not growth, but its next frame is",
       2,
       {{100, 0, 0, false}, {3, 0, 2, true}, {4, 0, 3, false}, {4, 0, 4, false}, {4, 0, 5, true}}},
      {"a delivered count that goes down is not growth", 2, {{std::nullopt, 9, 0, false}, {std::nullopt, 8, 2, true}, {std::nullopt, 9, 3, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One detector for all steps of a case; a new one per step would treat each observation as the
    // first.
    EarStallDetector detector(c.stallAfter);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Adds the step's index to a failure message, beside the case name.
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      EXPECT_EQ(detector.observe(s.received, s.delivered, s.at), s.stalled);
    }
  }
}

TEST(EarStallDetector, StartsWithNothingKnown) {
  const EarStallDetector detector;
  EXPECT_EQ(detector.stallAfter, 15);
  EXPECT_EQ(detector.lastReceived, std::nullopt);
  // Below any real count, so that a first delivered count of 0 registers as growth.
  EXPECT_EQ(detector.lastDelivered, -1);
  EXPECT_EQ(detector.lastGrowth, std::nullopt);
}

}  // namespace
}  // namespace vek::ear
