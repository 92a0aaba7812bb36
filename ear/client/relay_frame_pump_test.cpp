/*
 * Feeds hand-built capture buffers through the pump and checks both the batch that comes back and
 * the pump's counters. Each test starts from a fresh pump, since its counters add up over calls.
 * Expected bytes come from the frames the buffer was built from.
 */
#include "ear/client/relay_frame_pump.h"

#include <gtest/gtest.h>

#include "ear/testing/frames.h"

namespace vek::ear {
namespace {

using testing::Bytes;
using testing::Frame;

TEST(RelayFramePump, DecodesUpToAMalformedRecordAndCountsEverything) {
  const std::vector<Bytes> frames = {testing::tcpFrame(64), testing::tcpFrame(80), testing::tcpFrame(90)};
  // With an 18-byte header the last record takes 18 + 90 = 108 bytes, already a multiple of 4, so
  // the byte cut below belongs to the frame and not to padding.
  Bytes buffer = testing::captureBuffer(frames);
  buffer.resize(buffer.size() - 1);  // the third record's frame now runs past the end

  RelayFramePump pump;
  const auto decoded = pump.ingest(buffer);
  // Must stop the test on failure, as the batch's indexing has no bounds check.
  ASSERT_EQ(decoded.size(), 2U);
  EXPECT_EQ(decoded[0].record.copy().frame, frames[0]);
  EXPECT_EQ(decoded[1].record.copy().frame, frames[1]);
  EXPECT_EQ(decoded[1].frame.ports(), (PortPair{49152, 502}));
  EXPECT_EQ(pump.buffers, 1);
  EXPECT_EQ(pump.malformedBuffers, 1);
  EXPECT_EQ(pump.frames, 2);
  EXPECT_EQ(pump.undecodableFrames, 0);
}

TEST(RelayFramePump, SkipsUndecodableFramesAndKeepsOrder) {
  const std::vector<Bytes> frames = {
      Frame().ethernet(testing::macBroadcast, testing::macA, 0x0806).arp().bytes(),
      Bytes(10, 0),  // too short for Ethernet
      testing::tcpFrame(60),
  };
  RelayFramePump pump({testing::macA});
  const auto decoded = pump.ingest(testing::captureBuffer(frames));
  // The short frame's slot is reused by the next record, so the TCP frame lands at index 1.
  ASSERT_EQ(decoded.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<ARPPacket>(decoded[0].frame.network));
  EXPECT_EQ(decoded[1].record.copy().frame, frames[2]);
  EXPECT_EQ(pump.undecodableFrames, 1);
  EXPECT_EQ(pump.frames, 2);
  EXPECT_EQ(pump.malformedBuffers, 0);
  EXPECT_FALSE(pump.level.isFull()) << "broadcast and the host's own traffic only";
}

TEST(RelayFramePump, BatchRecordsOutliveTheirBatchOnlyAsCopies) {
  const std::vector<Bytes> frames = {testing::tcpFrame(70)};
  RelayFramePump pump;
  FrameBatch batch = pump.ingest(testing::captureBuffer(frames, 1700000000));
  FrameBatch moved = std::move(batch);  // the views travel with the bytes they view
  ASSERT_EQ(moved.size(), 1U);
  const BPFRecord kept = moved[0].record.copy();
  // Frees the buffer the views pointed into; only the copy may be read from here on.
  moved = FrameBatch();
  EXPECT_EQ(kept, (BPFRecord{1700000000, 0, 70, 70, frames[0]}));
}

TEST(RelayFramePump, KeepsEveryRecordOfABufferOfRunts) {
  // Records of bare 14-byte Ethernet headers: more than the room a batch first
  // makes from the buffer's size, which counts whole frames.
  std::vector<Bytes> frames;
  for (std::uint16_t i = 0; i < 600; ++i) {
    frames.push_back(Frame().ethernet(testing::macB, testing::macA, static_cast<std::uint16_t>(0x9000 + i)).bytes());
  }
  RelayFramePump pump;
  // At 32 bytes a record, 19200 bytes give room for 19200 / 80 + 1 = 241 records, so the array
  // grows to 483 and then 967.
  const auto decoded = pump.ingest(testing::captureBuffer(frames));
  ASSERT_EQ(decoded.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded[i].record.copy().frame, frames[i]);
    EXPECT_EQ(decoded[i].frame.network, EarNetworkLayer(OtherNetwork{static_cast<std::uint16_t>(0x9000 + i)}));
  }
  EXPECT_EQ(pump.frames, 600);
}

TEST(RelayFramePump, EmptyBufferCountsAsABuffer) {
  RelayFramePump pump;
  // The walk ends at once with offset equal to limit, which is no fault.
  EXPECT_TRUE(pump.ingest({}).empty());
  EXPECT_EQ(pump.buffers, 1);
  EXPECT_EQ(pump.malformedBuffers, 0);
}

}  // namespace
}  // namespace vek::ear
