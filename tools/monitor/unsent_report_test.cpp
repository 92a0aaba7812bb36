/*
 * Plays sequences of ticks through UnsentReport with a 600 s interval, then checks what last()
 * adds at the end. Times are passed in, so nothing waits.
 */
#include "tools/monitor/unsent_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::tools {
namespace {

using namespace std::chrono_literals;

TEST(UnsentReport, TellsAtTheFirstLossThenAtMostOncePerIntervalWithTheCountSoFar) {
  struct Tick {
    std::chrono::seconds at;
    std::uint64_t unsent;
    std::optional<std::uint64_t> told;
  };
  struct Case {
    std::string name;
    std::vector<Tick> ticks;
    std::optional<std::uint64_t> atTheEnd;  // what the end of the run tells after the ticks
  };
  // In the third case 2 is told at 1 s. At 300 s the count has grown but the interval has not
  // passed; at 601 s exactly 600 s have, so 12 is told. The 15 of 700 s is left to last().
  const std::vector<Case> cases = {
      {"nothing lost", {{1s, 0, {}}, {2s, 0, {}}}, {}},
      {"a loss is told at once, not again while the count stays",
       {{1s, 0, {}}, {2s, 3, 3}, {3s, 3, {}}, {900s, 3, {}}},
       {}},
      {"a collector that stays away: the growing count every interval",
       {{1s, 2, 2}, {2s, 4, {}}, {300s, 9, {}}, {601s, 12, 12}, {700s, 15, {}}},
       15},
      {"a loss long after the last one is told at once", {{1s, 1, 1}, {2000s, 2, 2}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnsentReport report(600s);
    // The clock's epoch; only differences between times matter.
    const UnsentReport::Clock::time_point start;
    for (const auto& tick : c.ticks) {
      SCOPED_TRACE(tick.at.count());
      EXPECT_EQ(report.observe(tick.unsent, start + tick.at), tick.told);
    }
    EXPECT_EQ(report.last(c.ticks.back().unsent), c.atTheEnd);
  }
}

}  // namespace
}  // namespace vek::tools
