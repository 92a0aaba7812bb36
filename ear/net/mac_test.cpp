#include "ear/net/mac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::ear {
namespace {

TEST(MAC, DerivedValuesAndText) {
  struct Case {
    std::uint64_t raw;
    std::string text;
    bool multicast, local, universal;
  };
  const std::vector<Case> cases = {
      {0x001A2B3C4D5E, "00:1a:2b:3c:4d:5e", false, false, true},
      {0xFFFFFFFFFFFF, "ff:ff:ff:ff:ff:ff", true, true, false},
      {0x3333FF000001, "33:33:ff:00:00:01", true, true, false},
      {0x01005E7F0001, "01:00:5e:7f:00:01", true, false, false},
      {0x0200000000AB, "02:00:00:00:00:ab", false, true, false},
      {0, "00:00:00:00:00:00", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const MAC mac(c.raw);
    EXPECT_EQ(mac.string(), c.text);
    EXPECT_EQ(mac.isMulticast(), c.multicast);
    EXPECT_EQ(mac.isLocallyAdministered(), c.local);
    EXPECT_EQ(mac.isUniversalUnicast(), c.universal);
  }
}

TEST(MAC, KeepsOnlyTheLow48Bits) {
  EXPECT_EQ(MAC(0xABCD'001A2B3C4D5EULL).raw, 0x001A2B3C4D5EULL);
  EXPECT_EQ(MAC(0xFFFF'000000000001ULL), MAC(1));
}

}  // namespace
}  // namespace vek::ear
