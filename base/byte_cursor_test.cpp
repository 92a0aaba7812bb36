/*
 * Checks reads and bounds at the edges of small spans. The bytes mostly count up from 1, so a
 * swapped order or a shifted offset changes the value read. The cursor's reads are compared with
 * literals first; the window test then takes the cursor's results as its reference, so a fault in
 * the cursor can show up there too.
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
  // The temporary vector lives until the end of the full expression, so the span still points at
  // its bytes during the read.
  EXPECT_EQ(ByteCursor(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}).le32Signed(0), -1);
}

TEST(ByteCursor, FitsNeverOverflows) {
  const std::vector<std::uint8_t> bytes(10);
  const ByteCursor c(bytes);
  EXPECT_TRUE(c.fits(0, 10));
  EXPECT_TRUE(c.fits(10, 0));
  EXPECT_FALSE(c.fits(1, 10));
  EXPECT_FALSE(c.fits(11, 0));
  // Added up, 2 + max would wrap to 1 and seem to fit; the count is compared with the 8 bytes left
  // instead.
  EXPECT_FALSE(c.fits(2, std::numeric_limits<std::size_t>::max()));
  EXPECT_FALSE(c.fits(std::numeric_limits<std::size_t>::max(), 2));
  EXPECT_TRUE(c.bytes(8, 3).empty());
  EXPECT_EQ(c.bytes(8, 2).size(), 2U);
}

TEST(ByteCursor, WindowsReadTheSameFieldsAsTheCursorAndOnlyWhereTheyFit) {
  const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};
  const ByteCursor c(bytes);
  const auto all = c.window<9>(0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->u8<8>(), c.u8(8));
  EXPECT_EQ(all->be16<0>(), c.be16(0));
  EXPECT_EQ(all->le16<0>(), c.le16(0));
  EXPECT_EQ(all->be32<1>(), c.be32(1));
  EXPECT_EQ(all->le32<1>(), c.le32(1));
  EXPECT_EQ(all->be64<1>(), c.be64(1));
  // A 48-bit field read both with and without the two bytes after it in the window.
  EXPECT_EQ(all->be48<0>(), c.be48(0));
  // 3 + 8 exceeds the window's 9 bytes, so this joins a 32-bit read at 3 with a 16-bit one at 7.
  EXPECT_EQ(all->be48<3>(), c.be48(3));
  const auto tail = c.window<4>(5);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->be32<0>(), c.be32(5));
  EXPECT_EQ(tail->le32Signed<0>(), c.le32Signed(5));

  struct Case {
    std::size_t offset;
    bool fits;
  };
  // Offset 5 is the last that fits, as 5 + 4 = 9; the huge one would wrap to 2 if added.
  for (const Case& k : {Case{0, true}, Case{5, true}, Case{6, false}, Case{9, false},
                        Case{std::numeric_limits<std::size_t>::max() - 1, false}}) {
    SCOPED_TRACE(k.offset);
    EXPECT_EQ(c.window<4>(k.offset).has_value(), k.fits);
  }
  EXPECT_TRUE(c.window<0>(9).has_value());
  // A span of no bytes may have no address at all; none of its windows but the empty one fit.
  const ByteCursor nothing{std::span<const std::uint8_t>{}};
  EXPECT_TRUE(nothing.window<0>(0).has_value());
  EXPECT_FALSE(nothing.window<1>(0).has_value());
  EXPECT_FALSE(nothing.window<0>(1).has_value());
}

TEST(ByteCursor, FirstEndsWindowsEarlier) {
  const std::vector<std::uint8_t> bytes(10, 0xAB);
  const ByteCursor c(bytes);
  EXPECT_EQ(c.first(6).size(), 6U);
  EXPECT_EQ(c.first(20).size(), 10U);
  EXPECT_TRUE(c.window<4>(4).has_value());
  // Bytes 4 to 7 exist in the vector, but the shortened cursor ends after byte 6.
  EXPECT_FALSE(c.first(7).window<4>(4).has_value());
  EXPECT_EQ(c.first(8).window<4>(4)->be32<0>(), 0xABABABABU);
}

}  // namespace
}  // namespace vek::base
