#include "base/json.h"

#include <gtest/gtest.h>

namespace vek::base {
namespace {

TEST(WriteJSON, CompactSortedWithSlashesEscaped) {
  const JSON value = {{"zeta", 1}, {"alpha", {{"b", "x/y"}, {"a", nullptr}}}, {"big", 18446744073709551615ULL}};
  EXPECT_EQ(writeJSON(value), R"({"alpha":{"a":null,"b":"x\/y"},"big":18446744073709551615,"zeta":1})");
}

TEST(WriteJSON, ReplacesInvalidUTF8InsteadOfThrowing) {
  const JSON value = std::string("a\xFF" "b");
  EXPECT_EQ(writeJSON(value), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace vek::base
