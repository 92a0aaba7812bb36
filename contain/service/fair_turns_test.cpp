#include "contain/service/fair_turns.h"

#include <gtest/gtest.h>

#include <string>

namespace vek::contain {
namespace {

// A caller who sent a thousand requests first, then another caller's and the
// helper's own: each of the others is taken after at most one of the thousand.
TEST(FairTurns, TakesTurnsInRotationEachInTheOrderItsWorkCame) {
  FairTurns turns;
  std::string ran;
  const auto piece = [&ran](std::string name) { return [&ran, name] { ran += name + " "; }; };
  for (int i = 0; i < 1000; ++i) turns.add(4242, piece("flood" + std::to_string(i)));
  turns.add(77, piece("admin1"));
  turns.add(77, piece("admin2"));
  turns.add(0, piece("heartbeat"));
  for (int i = 0; i < 6; ++i) turns.next()();
  EXPECT_EQ(ran, "flood0 admin1 heartbeat flood1 admin2 flood2 ");
  int left = 0;
  while (const auto task = turns.next()) {
    task();
    ++left;
  }
  EXPECT_EQ(left, 997);
  EXPECT_TRUE(ran.ends_with("flood998 flood999 "));
  EXPECT_FALSE(turns.next()) << "one taken for each added";
}

}  // namespace
}  // namespace vek::contain
