#include "platform/linux/capture/capture_batch.h"

#include <gtest/gtest.h>

#include <vector>

#include "ear/capture/bpf_record.h"
#include "ear/testing/frames.h"

namespace vek::platform {
namespace {

using ear::BPFRecord;
using ear::BPFRecordWalker::walk;
using ear::testing::Bytes;
using ear::testing::tcpFrame;

KernelFrame kernelFrame(const Bytes& bytes, std::int64_t seconds = 1700000000, std::uint32_t nanoseconds = 0) {
  return {.seconds = seconds,
          .nanoseconds = nanoseconds,
          .wireLength = static_cast<std::uint32_t>(bytes.size()),
          .bytes = bytes};
}

// Appends `frame` whole, as a capture without a snap length does.
bool append(CaptureBufferWriter& out, const KernelFrame& frame) { return appendAsCaptured(frame, out, UINT32_MAX); }

// Frames as a ring would hand them over, one at a time.
struct FakeSource {
  std::vector<KernelFrame> frames;
  std::size_t next = 0;

  std::optional<KernelFrame> peek() const {
    return next < frames.size() ? std::optional(frames[next]) : std::nullopt;
  }
  void pop() { ++next; }
};
static_assert(FrameSource<FakeSource>);

TEST(CaptureBufferWriter, WritesRecordsTheWalkerReadsBack) {
  const Bytes a = tcpFrame(60), b = tcpFrame(61), empty, full = tcpFrame(1024);
  // A frame cut by the filter keeps its wire length.
  KernelFrame cut = kernelFrame(full, 1700000001, 999'999'999);
  cut.wireLength = 1500;
  const std::vector<KernelFrame> frames = {kernelFrame(a, 1700000000, 1'000), kernelFrame(b, -5, 500'000'000),
                                           kernelFrame(empty), cut};

  std::vector<std::uint8_t> buffer(8192, 0xEE);
  CaptureBufferWriter out(buffer);
  for (const auto& frame : frames) ASSERT_TRUE(append(out, frame));

  EXPECT_EQ(out.records(), 4u);
  // Records at 0, 80 (78 aligned), 160 (159 aligned) and 180; the last frame ends
  // the buffer unaligned.
  EXPECT_EQ(out.size(), 180u + 18 + 1024);
  const auto read = walk(buffer, out.size());
  EXPECT_FALSE(read.malformed);
  const std::vector<BPFRecord> expected = {
      {1700000000, 1, 60, 60, a},
      {-5, 500000, 61, 61, b},
      {1700000000, 0, 0, 0, {}},
      {1700000001, 999999, 1024, 1500, full},
  };
  EXPECT_EQ(read.records, expected);
  // The alignment gaps are zero, as in a buffer the device filled.
  EXPECT_EQ(buffer[78], 0);
  EXPECT_EQ(buffer[79], 0);
  EXPECT_EQ(buffer[159], 0);
}

TEST(CaptureBufferWriter, TakesARecordOnlyWhenItFits) {
  const Bytes first = tcpFrame(60), second = tcpFrame(61);
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t records;
    std::size_t size;
  };
  // The second record starts at 80 and needs 18 + 61 bytes; padding after it is not
  // needed.
  const Case cases[] = {
      {"exactly room for both", 159, 2, 159},
      {"one byte short", 158, 1, 78},
      {"room for the first only", 80, 1, 78},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(c.capacity);
    CaptureBufferWriter out(buffer);
    EXPECT_TRUE(append(out, kernelFrame(first)));
    EXPECT_EQ(append(out, kernelFrame(second)), c.records == 2);
    EXPECT_EQ(out.records(), c.records);
    EXPECT_EQ(out.size(), c.size);
    EXPECT_FALSE(walk(buffer, out.size()).malformed);
  }
}

TEST(CaptureBufferWriter, CutsAFrameTooLargeForAnEmptyBuffer) {
  const Bytes frame = tcpFrame(100);
  std::vector<std::uint8_t> buffer(50);
  CaptureBufferWriter out(buffer);
  ASSERT_TRUE(append(out, kernelFrame(frame)));
  EXPECT_FALSE(append(out, kernelFrame(frame)));
  const auto read = walk(buffer, out.size());
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].captureLength, 32);
  EXPECT_EQ(read.records[0].originalLength, 100);
  EXPECT_EQ(read.records[0].frame, Bytes(frame.begin(), frame.begin() + 32));
}

TEST(DrainFrames, DeliversOnlyWhatTheDeviceWouldHave) {
  const Bytes bytes = tcpFrame(60);
  struct Case {
    const char* name;
    bool tagStripped;
    bool outgoing;
    DrainRules rules;
    std::int64_t seconds;
    FrameVerdict verdict;
  };
  const std::int64_t flushAt = std::int64_t{1700000000} * 1'000'000'000;
  const Case cases[] = {
      {"plain", false, false, {}, 1700000000, FrameVerdict::deliver},
      {"tag stripped by the kernel", true, false, {}, 1700000000, FrameVerdict::refuse},
      {"sent by the host, kernel holds them back", false, true, {}, 1700000000, FrameVerdict::deliver},
      {"sent by the host, dropped here", false, true, {.dropOutgoing = true}, 1700000000, FrameVerdict::refuse},
      {"captured before a flush", false, false, {.flushedBeforeNs = flushAt}, 1699999999, FrameVerdict::flushed},
      {"tagged and before a flush", true, false, {.flushedBeforeNs = flushAt}, 1699999999, FrameVerdict::flushed},
      {"captured at the flush", false, false, {.flushedBeforeNs = flushAt}, 1700000000, FrameVerdict::deliver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelFrame frame = kernelFrame(bytes, c.seconds);
    frame.tagStripped = c.tagStripped;
    frame.outgoing = c.outgoing;
    EXPECT_EQ(judge(frame, c.rules), c.verdict);

    FakeSource source{{frame, kernelFrame(bytes)}};
    std::vector<std::uint8_t> buffer(4096);
    CaptureBufferWriter out(buffer);
    DrainProgress progress;
    const DrainResult result = drainFrames(source, out, c.rules, progress);
    EXPECT_FALSE(result.full);
    EXPECT_EQ(source.next, 2u);
    EXPECT_EQ(out.records(), c.verdict == FrameVerdict::deliver ? 2u : 1u);
    EXPECT_EQ(result.refused, c.verdict == FrameVerdict::refuse ? 1u : 0u);
    EXPECT_EQ(result.flushed, c.verdict == FrameVerdict::flushed ? 1u : 0u);
  }
}

TEST(DrainFrames, LeavesWhatDoesNotFitForTheNextBuffer) {
  std::vector<Bytes> bytes;
  FakeSource source;
  for (std::size_t i = 0; i < 7; ++i) bytes.push_back(tcpFrame(60 + i));
  for (std::uint32_t i = 0; i < bytes.size(); ++i) source.frames.push_back(kernelFrame(bytes[i], 1700000000, i * 1000));

  // Room for three records of this size per buffer.
  std::vector<std::size_t> perBuffer;
  std::vector<BPFRecord> records;
  DrainProgress progress;
  for (int read = 0; read < 4; ++read) {
    std::vector<std::uint8_t> buffer(3 * 84 + 18);
    CaptureBufferWriter out(buffer);
    const DrainResult result = drainFrames(source, out, {}, progress);
    EXPECT_EQ(result.full, source.next < source.frames.size());
    perBuffer.push_back(out.records());
    for (auto& record : walk(buffer, out.size()).records) records.push_back(std::move(record));
  }
  EXPECT_EQ(perBuffer, (std::vector<std::size_t>{3, 3, 1, 0}));
  ASSERT_EQ(records.size(), bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].frame, bytes[i]);
    EXPECT_EQ(records[i].microseconds, static_cast<std::int32_t>(i));
  }
}

// A TCP packet over IPv4 the kernel merged from `segments` segments of 1000 bytes,
// with its offload header.
KernelFrame mergedFrame(const Bytes& bytes) {
  KernelFrame frame = kernelFrame(bytes);
  frame.offload = {.flags = OffloadHeader::needsChecksumFlag,
                   .gsoType = OffloadHeader::gsoTCPv4,
                   .headerLength = 54,
                   .gsoSize = 1000,
                   .checksumStart = 34,
                   .checksumOffset = 16};
  return frame;
}

Bytes mergedBytes(std::size_t segments) {
  using namespace ear::testing;
  return Frame().ethernet(macB, macA, 0x0800).ipv4().tcp({.flags = 0x18}).payload(segments * 1000).bytes();
}

// A buffer that fills in the middle of a merged packet ends there; the next read goes
// on with the segment after, and the packet counts once when its last segment goes.
TEST(DrainFrames, DeliversAMergedPacketSegmentBySegmentAcrossBuffers) {
  const Bytes merged = mergedBytes(5), after = tcpFrame(60);
  FakeSource source{{mergedFrame(merged), kernelFrame(after)}};
  DrainProgress progress;
  DrainResult total;
  std::vector<std::size_t> perBuffer;
  std::vector<BPFRecord> records;
  const DrainRules rules{.snapLength = 100};
  for (int read = 0; read < 4; ++read) {
    // Room for two records of 100 bytes.
    std::vector<std::uint8_t> buffer(2 * 120);
    CaptureBufferWriter out(buffer);
    const DrainResult result = drainFrames(source, out, rules, progress);
    total.split += result.split;
    total.extraSegments += result.extraSegments;
    perBuffer.push_back(out.records());
    for (auto& record : walk(buffer, out.size()).records) records.push_back(std::move(record));
  }
  EXPECT_EQ(perBuffer, (std::vector<std::size_t>{2, 2, 2, 0}));
  EXPECT_EQ(total.split, 1u);
  EXPECT_EQ(total.extraSegments, 4u);
  ASSERT_EQ(records.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].originalLength, 1054);
    EXPECT_EQ(records[i].captureLength, 100) << "cut to the snap length";
    // The sequence number, high byte first: each segment 1000 further on.
    std::uint32_t seq = 0;
    for (std::size_t at = 38; at < 42; ++at) seq = seq << 8 | records[i].frame[at];
    EXPECT_EQ(seq, 1000 + 1000 * i);
  }
  EXPECT_EQ(records[5].frame, after);
}

TEST(DrainFrames, CutsAndCountsWhatItDoesNotSplit) {
  const Bytes merged = mergedBytes(3), long1500 = tcpFrame(1500);
  KernelFrame unknown = mergedFrame(merged);
  unknown.offload.gsoType = OffloadHeader::gsoUDPFragments;
  FakeSource source{{unknown, kernelFrame(long1500)}};
  std::vector<std::uint8_t> buffer(8192);
  CaptureBufferWriter out(buffer);
  DrainProgress progress;
  const DrainResult result = drainFrames(source, out, {.snapLength = 1024}, progress);
  EXPECT_EQ(result.unknownOffload, 1u);
  EXPECT_EQ(result.split, 0u);
  const auto records = walk(buffer, out.size()).records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].originalLength, static_cast<std::int64_t>(merged.size()));
  EXPECT_EQ(records[0].frame, Bytes(merged.begin(), merged.begin() + 1024));
  EXPECT_EQ(records[1].originalLength, 1500);
  EXPECT_EQ(records[1].frame, Bytes(long1500.begin(), long1500.begin() + 1024));
}

TEST(DiscardFrames, TakesEverythingQueued) {
  const Bytes bytes = tcpFrame(60);
  FakeSource source{{kernelFrame(bytes), kernelFrame(bytes), kernelFrame(bytes)}};
  EXPECT_EQ(discardFrames(source), 3u);
  EXPECT_FALSE(source.peek());
}

}  // namespace
}  // namespace vek::platform
