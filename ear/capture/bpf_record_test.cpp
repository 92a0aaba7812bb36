/*
 * Builds capture buffers byte by byte and checks how BPFRecordWalker splits them into records, and
 * how a BPFRecord's two time fields combine into a timestamp. putRecord writes one record and
 * returns the offset for the next, so a test chains calls, then shortens or spoils the tail and
 * walks the result. The checks look at both halves of that result, the records and the malformed
 * flag, because a fault does not discard the records read before it.
 */
#include "ear/capture/bpf_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vek::ear {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fields follow the order in which putRecord stores them: four 4-byte values and a 2-byte
// length, 18 bytes in all, which is the default headerLength. Tests name only the fields they care
// about.
struct Header {
  std::int32_t seconds = 1;
  std::int32_t microseconds = 2;
  std::uint32_t captureLength = 0;
  std::uint32_t originalLength = 0;
  std::uint16_t headerLength = 18;
};

// Writes one record at `at` (growing the buffer to fit its header and frame) and
// returns where the next record starts.
std::size_t putRecord(Bytes& buffer, std::size_t at, Header h, std::uint8_t fill = 0x5A) {
  // The buffer ends with the frame and not at the aligned end, so the last record carries no
  // padding. The next call's resize fills the gap with zeros, and max keeps a longer buffer from
  // being cut.
  buffer.resize(std::max(buffer.size(), at + h.headerLength + h.captureLength), 0);
  auto le = [&](std::size_t where, std::uint64_t v, int width) {
    // Lowest byte first: 1500 (0x05DC) in four bytes becomes DC 05 00 00.
    for (int i = 0; i < width; ++i) buffer[where + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  le(at, static_cast<std::uint32_t>(h.seconds), 4);
  le(at + 4, static_cast<std::uint32_t>(h.microseconds), 4);
  le(at + 8, h.captureLength, 4);
  le(at + 12, h.originalLength, 4);
  le(at + 16, h.headerLength, 2);
  std::memset(buffer.data() + at + h.headerLength, fill, h.captureLength);
  // The result can lie past the end of the buffer: a 20-byte header and 61-byte frame at offset 80
  // end at 161, but the returned offset is 164.
  return at + BPFRecordWalker::wordAlign(std::size_t{h.headerLength} + h.captureLength);
}

TEST(BPFRecordWalker, WordAlignRoundsUpToFour) {
  for (const auto& [n, aligned] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 4}, {3, 4}, {4, 4}, {78, 80}, {79, 80}, {81, 84}}) {
    EXPECT_EQ(BPFRecordWalker::wordAlign(n), aligned) << n;
  }
}

TEST(BPFRecordWalker, SplitsAlignedRecordsAndToleratesPaddingPastTheEnd) {
  Bytes buffer;
  const std::size_t second = putRecord(buffer, 0, {.seconds = 7, .microseconds = 9, .captureLength = 60, .originalLength = 60}, 0x11);
  ASSERT_EQ(second, 80U);
  // The 20-byte header shows that the frame is found through the stored header length, here at 80
  // + 20 = 100. An original length of 1500 over 61 captured bytes is a shortened frame, not a
  // fault.
  putRecord(buffer, second, {.captureLength = 61, .originalLength = 1500, .headerLength = 20}, 0x22);
  ASSERT_EQ(buffer.size(), 161U);  // the padded end would be 164

  const auto walk = BPFRecordWalker::walk(buffer);
  EXPECT_FALSE(walk.malformed);
  ASSERT_EQ(walk.records.size(), 2U);
  EXPECT_EQ(walk.records[0], (BPFRecord{7, 9, 60, 60, Bytes(60, 0x11)}));
  EXPECT_EQ(walk.records[1], (BPFRecord{1, 2, 61, 1500, Bytes(61, 0x22)}));
}

TEST(BPFRecordWalker, StopsAtTheFirstFaultAndKeepsWhatCameBefore) {
  struct Case {
    std::string name;
    std::function<void(Bytes&, std::size_t)> badTail;  // writes the fault at the given offset
  };
  // A well-formed record after the fault would show up as a third record if the walker skipped the
  // bad one and carried on.
  const auto thenGoodRecord = [](Bytes& b, std::size_t next) { putRecord(b, next, {.captureLength = 20, .originalLength = 20}); };
  const std::vector<Case> cases = {
      {"header length 17",
       [&](Bytes& b, std::size_t at) { thenGoodRecord(b, putRecord(b, at, {.captureLength = 10, .originalLength = 10, .headerLength = 17})); }},
      {"capture above original",
       [&](Bytes& b, std::size_t at) { thenGoodRecord(b, putRecord(b, at, {.captureLength = 100, .originalLength = 60})); }},
      {"frame one byte past the end",
       [](Bytes& b, std::size_t at) {
         putRecord(b, at, {.captureLength = 40, .originalLength = 40});
         // The record needs 18 + 40 = 58 bytes and is left with 57.
         b.resize(at + 18 + 39);
       }},
      {"fewer than 18 bytes at a record start", [](Bytes& b, std::size_t at) { b.resize(at + 17, 0xFF); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer;
    // The first record takes 18 + 14 = 32 bytes and needs no padding; the second takes 33 and is
    // padded to 36, so each fault starts at offset 68.
    std::size_t at = putRecord(buffer, 0, {.captureLength = 14, .originalLength = 14});
    at = putRecord(buffer, at, {.captureLength = 15, .originalLength = 15});
    c.badTail(buffer, at);
    const auto walk = BPFRecordWalker::walk(buffer);
    EXPECT_TRUE(walk.malformed);
    EXPECT_EQ(walk.records.size(), 2U);
  }
}

TEST(BPFRecordWalker, EdgeBuffers) {
  // An empty buffer is well formed with no records, while 17 bytes are too few for a header and
  // count as malformed.
  EXPECT_EQ(BPFRecordWalker::walk(Bytes{}), (BPFRecordWalker::Walk{{}, false}));
  EXPECT_EQ(BPFRecordWalker::walk(Bytes(17, 0)), (BPFRecordWalker::Walk{{}, true}));

  Bytes empty;
  // A record without captured bytes is still a record and must not be taken for the end of the
  // buffer.
  putRecord(empty, 0, {.captureLength = 0, .originalLength = 64});
  const auto walk = BPFRecordWalker::walk(empty);
  EXPECT_FALSE(walk.malformed);
  ASSERT_EQ(walk.records.size(), 1U);
  EXPECT_TRUE(walk.records[0].frame.empty());
  EXPECT_EQ(walk.records[0].originalLength, 64);
}

TEST(BPFRecordWalker, NeverReadsAtOrPastCount) {
  Bytes buffer;
  const std::size_t second = putRecord(buffer, 0, {.captureLength = 30, .originalLength = 30});
  putRecord(buffer, second, {.captureLength = 30, .originalLength = 30});

  // A count that cuts the second record's frame: the bytes past it do not exist.
  auto walk = BPFRecordWalker::walk(buffer, buffer.size() - 1);
  // Each record takes 48 bytes, so a count of 95 leaves 29 of the second frame's 30 bytes.
  EXPECT_TRUE(walk.malformed);
  EXPECT_EQ(walk.records.size(), 1U);

  // A count at the second record's start: one record, well formed.
  walk = BPFRecordWalker::walk(buffer, second);
  EXPECT_FALSE(walk.malformed);
  EXPECT_EQ(walk.records.size(), 1U);

  // A count past the buffer acts as its length.
  walk = BPFRecordWalker::walk(buffer, buffer.size() + 1000);
  EXPECT_FALSE(walk.malformed);
  EXPECT_EQ(walk.records.size(), 2U);
}

TEST(BPFRecord, TimestampAddsMicroseconds) {
  const BPFRecord record{.seconds = 1, .microseconds = 500000};
  EXPECT_DOUBLE_EQ(record.timestamp().time_since_epoch().count(), 1.5);
  // Microseconds count forward even when the seconds are negative: -1 + 0.25 = -0.75.
  const BPFRecord before1970{.seconds = -1, .microseconds = 250000};
  EXPECT_DOUBLE_EQ(before1970.timestamp().time_since_epoch().count(), -0.75);
}

}  // namespace
}  // namespace vek::ear
