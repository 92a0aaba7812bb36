/*
 * Runs validInterfaceName over one table of names lying on both sides of its length and byte
 * limits.
 */
#include "ear/net/interface_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::ear {
namespace {

TEST(InterfaceName, PrintableASCIIOfOneToFifteenBytes) {
  struct Case {
    std::string name;
    bool valid;
  };
  // "!" is 0x21 and "~" is 0x7E, the two ends of the byte range; the names of 15 and 16 bytes
  // straddle the length limit.
  const std::vector<Case> cases = {
      {"en0", true},
      {"!", true},
      {"~", true},
      {"fifteen-bytes-x", true},
      {"pdp_ip0", true},
      {"", false},
      {"sixteen-bytes-xx", false},
      {"en 0", false},
      {" en0", false},
      {"en0\n", false},
      {"en\t0", false},
      {"en\x7f", false},
      {std::string("en\0", 3), false},
      {"\xc3\xa9n0", false},  // "én0": valid UTF-8, not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(validInterfaceName(c.name), c.valid);
  }
}

}  // namespace
}  // namespace vek::ear
