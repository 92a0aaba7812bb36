#include "base/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vek::base {
namespace {

TEST(Number, TheWholeTextOrNothing) {
  EXPECT_EQ(number<std::int32_t>("-42"), -42);
  EXPECT_EQ(number<std::uint32_t>("0000FFFF", 16), 0xFFFFu);
  EXPECT_EQ(number<double>("0.25"), 0.25);
  for (const std::string text : {"", " 1", "1 ", "+1", "1x", "0x10", "4294967296"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(number<std::uint32_t>(text), std::nullopt);
  }
  EXPECT_EQ(number<std::uint8_t>("-1"), std::nullopt);
  EXPECT_EQ(number<double>("1e"), std::nullopt);
}

}  // namespace
}  // namespace vek::base
