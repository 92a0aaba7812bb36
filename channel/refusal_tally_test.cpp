#include "channel/refusal_tally.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vek::channel {
namespace {

using namespace std::chrono_literals;
using Line = RefusalTally::Line;

class RefusalTallyTest : public ::testing::Test {
 protected:
  RefusalTally::Clock::time_point now_{};
  RefusalTally tally_{[this] { return now_; }};
};

TEST_F(RefusalTallyTest, WritesOneLineAUserAndReasonAMinuteWithTheCountOfTheRest) {
  const std::string reason = "caller refused: user 65534 is neither root nor a member of vek-client";
  EXPECT_EQ(tally_.refuse(100, 65534, reason), (Line{100, reason}));
  // A flood within the minute: counted, not written. Another pid is the same
  // reason; another user or another reason is written at once.
  for (int pid = 101; pid < 1100; ++pid) EXPECT_EQ(tally_.refuse(pid, 65534, reason), std::nullopt);
  EXPECT_EQ(tally_.refuse(7, 1000, "caller refused: process 7 has no code facts"),
            (Line{7, "caller refused: process 7 has no code facts"}));
  EXPECT_EQ(tally_.refuse(8, 1000, "caller refused: process 8 has no code facts"), std::nullopt) << "the same kind";
  EXPECT_EQ(tally_.refuse(9, 1000, "caller refused: traced by process 1"), (Line{9, "caller refused: traced by process 1"}));
  EXPECT_EQ(tally_.flush(), std::vector<Line>{}) << "nothing owed within the minute";

  now_ += 60s;
  EXPECT_EQ(tally_.refuse(2000, 65534, reason),
            (Line{2000, reason + " (and 999 more like it from uid 65534 not written since the last)"}));
  EXPECT_EQ(tally_.refuse(2001, 65534, reason), std::nullopt);
  // What the flood left unwritten is told once its minute is over, and the
  // line written then starts the kind's next minute.
  now_ += 60s;
  EXPECT_EQ(tally_.flush(), (std::vector<Line>{{8, "caller refused: process 8 has no code facts"}, {2001, reason}}));
  EXPECT_EQ(tally_.refuse(2002, 65534, reason), std::nullopt);
  EXPECT_EQ(tally_.flush(), std::vector<Line>{});
}

// The listener lets one of its own limits' refusals a second through, with the
// count of those it held back: still the one reason, and not a second line.
TEST_F(RefusalTallyTest, WhatTheListenerHeldBackIsTheSameReason) {
  const std::string reason = "too many connections from uid 65534";
  EXPECT_EQ(tally_.refuse(1, 65534, reason), (Line{1, reason}));
  EXPECT_EQ(tally_.refuse(2, 65534, RefusalTally::withHeld(reason, 40)), std::nullopt);
  EXPECT_EQ(tally_.refuse(3, 65534, RefusalTally::withHeld(reason, 7)), std::nullopt);
  EXPECT_EQ(tally_.refuse(4, 65534, RefusalTally::withHeld("too many connections", 3)),
            (Line{4, "too many connections (and 3 more since the last report)"}))
      << "another reason all the same";
  now_ += 60s;
  EXPECT_EQ(tally_.flush(),
            (std::vector<Line>{{3, RefusalTally::withHeld(reason, 7) + " (and 1 more like it from uid 65534 not written since the last)"}}));
}

TEST_F(RefusalTallyTest, TooManyKindsAtOnceAreCountedTogether) {
  for (std::uint32_t uid = 0; uid < RefusalTally::capacity; ++uid) {
    ASSERT_TRUE(tally_.refuse(1, uid, "no"));
  }
  EXPECT_EQ(tally_.refuse(1, 5000, "no"), std::nullopt);
  EXPECT_EQ(tally_.refuse(1, 5001, "no"), std::nullopt);
  now_ += 60s;
  EXPECT_EQ(tally_.flush(), (std::vector<Line>{{0, "2 more callers refused, of too many users and reasons to tell apart"}}));
  EXPECT_EQ(tally_.refuse(1, 5000, "no"), (Line{1, "no"})) << "room again once the minute is over";
}

}  // namespace
}  // namespace vek::channel
