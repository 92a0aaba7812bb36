/*
 * Checks the builder against BPFRecordWalker, which must read back what was appended, and checks
 * that capacity is charged by padded size rather than by bytes written.
 */
#include "ear/capture/bpf_buffer_builder.h"

#include <gtest/gtest.h>

#include "ear/capture/bpf_record.h"

namespace vek::ear {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BPFBufferBuilder, WritesRecordsTheWalkReadsBack) {
  BPFBufferBuilder builder;
  // 18 + 61 = 79 rounds up to 80, so one padding byte separates the two records.
  const Bytes a(61, 0xA1), b(3, 0xB2);
  ASSERT_TRUE(builder.append(1700000000, 123456, 1514, a));
  ASSERT_TRUE(builder.append(-5, 999999, 3, b));
  const Bytes buffer = builder.take();
  EXPECT_EQ(buffer.size(), 80U + 18U + 3U) << "the second record starts aligned; the last one is not padded";
  EXPECT_TRUE(builder.empty());

  const auto walk = BPFRecordWalker::walk(buffer);
  EXPECT_FALSE(walk.malformed);
  ASSERT_EQ(walk.records.size(), 2U);
  EXPECT_EQ(walk.records[0], (BPFRecord{1700000000, 123456, 61, 1514, a}));
  EXPECT_EQ(walk.records[1], (BPFRecord{-5, 999999, 3, 3, b}));
}

TEST(BPFBufferBuilder, ARecordTakesItsAlignedSpaceAgainstTheCapacity) {
  // 18 + 62 = 80 and 18 + 61 rounds up to 80: two of either fill 160 exactly.
  BPFBufferBuilder builder(160);
  const Bytes frame(62, 0);
  EXPECT_TRUE(builder.append(0, 0, 62, frame));
  EXPECT_TRUE(builder.append(0, 0, 62, Bytes(61, 0)));
  // Even an empty frame needs 20 bytes, its 18-byte header rounded up, and none are left.
  EXPECT_FALSE(builder.append(0, 0, 0, {}));
  EXPECT_EQ(builder.recordCount(), 2U);

  BPFBufferBuilder tight(159);
  EXPECT_TRUE(tight.append(0, 0, 62, frame));
  // 79 bytes are left and the record would write just 79, but it is charged 80.
  EXPECT_FALSE(tight.append(0, 0, 61, Bytes(61, 0))) << "its rounded-up space no longer fits";
}

}  // namespace
}  // namespace vek::ear
