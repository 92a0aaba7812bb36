/*
 * Checks ByteCursor's fixed-width reads in both byte orders and its bounds test, using short
 * arrays of known bytes.
 */
#include "base/byte_cursor.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vek::base {
namespace {

TEST(ByteCursor, ReadsBothByteOrders) {
  const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};
  const ByteCursor c(bytes);
  EXPECT_EQ(c.u8(8), 0xFF);
  EXPECT_EQ(c.be16(0), 0x0102);
  EXPECT_EQ(c.le16(0), 0x0201);
  EXPECT_EQ(c.be32(1), 0x02030405U);
  EXPECT_EQ(c.le32(1), 0x05040302U);
  EXPECT_EQ(c.be48(0), 0x010203040506U);
  EXPECT_EQ(c.be64(1), 0x02030405060708FFU);
  // The temporary vector lives until the end of the full expression, so the cursor's span is still
  // valid during the read.
  EXPECT_EQ(ByteCursor(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}).le32Signed(0), -1);
}

TEST(ByteCursor, FitsNeverOverflows) {
  const std::vector<std::uint8_t> bytes(10);
  const ByteCursor c(bytes);
  EXPECT_TRUE(c.fits(0, 10));
  EXPECT_TRUE(c.fits(10, 0));
  EXPECT_FALSE(c.fits(1, 10));
  EXPECT_FALSE(c.fits(11, 0));
  // Adding offset and count would wrap around to 1 and seem to fit; fits subtracts instead.
  EXPECT_FALSE(c.fits(2, std::numeric_limits<std::size_t>::max()));
  EXPECT_FALSE(c.fits(std::numeric_limits<std::size_t>::max(), 2));
  EXPECT_TRUE(c.bytes(8, 3).empty());
  EXPECT_EQ(c.bytes(8, 2).size(), 2U);
}

}  // namespace
}  // namespace vek::base
