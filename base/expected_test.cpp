/*
 * Exercises both forms of Expected through two small functions that fail on odd numbers, so the
 * argument alone picks success or failure. Misuse is tested last, in death tests, because a trap
 * ends the process.
 */
#include "base/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vek::base {
namespace {

Expected<int, std::string> half(int n) {
  if (n % 2 != 0) return Unexpected(std::string("odd"));
  return n / 2;
}

TEST(Expected, HoldsAValueOrAnError) {
  const auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  const auto bad = half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(half(2), half(2));
  // One side holds a value and the other an error, so they differ whatever the contents.
  EXPECT_NE(half(2), half(1));
  EXPECT_EQ(half(8).value_or(-1), 4);
  EXPECT_EQ(half(3).value_or(-1), -1);
}

TEST(Expected, MovesOutMoveOnlyValues) {
  Expected<std::unique_ptr<int>, std::string> e(std::make_unique<int>(7));
  // Moving `e` picks the rvalue dereference; the lvalue one would need a copy, which unique_ptr
  // forbids.
  std::unique_ptr<int> taken = *std::move(e);
  EXPECT_EQ(*taken, 7);
}

Expected<void, std::string> even(int n) {
  if (n % 2 != 0) return Unexpected(std::string("odd"));
  return {};
}

TEST(Expected, VoidHoldsSuccessOrAnError) {
  const auto ok = even(4);
  ASSERT_TRUE(ok);
  ok.value();
  const auto bad = even(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(even(2), even(4));
  EXPECT_NE(even(2), even(1));
}

// Reading the wrong member is a caller's bug: it stops the program instead of
// throwing or reading another member's bytes.
TEST(ExpectedDeathTest, WrongMemberTraps) {
  // The empty pattern matches any output: the trap prints no message to look for.
  EXPECT_DEATH((void)half(3).value(), "");
  EXPECT_DEATH((void)half(2).error(), "");
  EXPECT_DEATH(even(3).value(), "");
  EXPECT_DEATH((void)even(2).error(), "");
}

}  // namespace
}  // namespace vek::base
