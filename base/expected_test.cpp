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
  EXPECT_NE(half(2), half(1));
}

TEST(Expected, MovesOutMoveOnlyValues) {
  Expected<std::unique_ptr<int>, std::string> e(std::make_unique<int>(7));
  std::unique_ptr<int> taken = *std::move(e);
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace vek::base
