/*
 * Exercises the rate cap and the record count. Times are passed in as offsets from a fixed
 * instant, so window edges are hit exactly and no test has to sleep. The frame count cases start
 * from one good three-record buffer and damage copies of it.
 */
#include "ear/relay/relay_governor.h"

#include <gtest/gtest.h>

#include <vector>

#include "ear/capture/bpf_buffer_builder.h"
#include "ear/testing/frames.h"

namespace vek::ear {
namespace {

using namespace std::chrono_literals;
using Clock = RelayGovernor::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(RelayGovernor, AdmitsUpToEitherCapPerWindow) {
  struct Case {
    const char* name;
    std::int64_t size;
    int offered;
    int admitted;
  };
  // 64 buffers of 1000 bytes are only 64000 bytes, so the count stops the 65th. 32 x 262144 is
  // exactly 8388608, so the bytes stop the 33rd.
  const std::vector<Case> cases = {
      {"64 small buffers, then the count binds", 1000, 65, 64},
      {"32 full buffers reach 8 MiB exactly", 262144, 33, 32},
      {"one byte over 8 MiB", 8388609, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayGovernor governor;
    int admitted = 0;
    for (int i = 0; i < c.offered; ++i) admitted += governor.admit(c.size, t0 + 999ms) ? 1 : 0;
    EXPECT_EQ(admitted, c.admitted);
  }
}

TEST(RelayGovernor, ARefusedBufferDoesNotCountAndANewWindowStartsAfterASecond) {
  RelayGovernor governor;
  ASSERT_TRUE(governor.admit(8388608 - 10, t0));
  // 8388598 + 11 is one byte over the cap; the 10 bytes offered next land on it exactly.
  EXPECT_FALSE(governor.admit(11, t0 + 10ms));
  EXPECT_TRUE(governor.admit(10, t0 + 20ms)) << "the refused 11 bytes were not counted";
  EXPECT_FALSE(governor.admit(1, t0 + 999ms));
  EXPECT_TRUE(governor.admit(1, t0 + 1s)) << "a window lasts exactly one second";
  EXPECT_EQ(governor.windowStart, t0 + 1s);
  EXPECT_EQ(governor.buffers, 1);
  EXPECT_EQ(governor.bytes, 1);
}

TEST(RelayGovernor, FrameCountWalksHeadersOnly) {
  using testing::Bytes;
  const Bytes frame = testing::tcpFrame(100);
  const Bytes three = testing::captureBuffer(std::vector<Bytes>{frame, frame, frame});
  Bytes cutShort = three;
  // The cut takes less than a 100-byte frame, so the third header stays whole.
  cutShort.resize(cutShort.size() - 30);  // the last record's frame runs past the end
  Bytes badFirst = three;
  badFirst[16] = 17;  // a header length below 18
  Bytes badSecond = three;
  // Offset 16 within the second record is the low byte of its header length, which becomes 0.
  badSecond[BPFBufferBuilder::recordSpace(frame.size()) + 16] = 0;
  struct Case {
    const char* name;
    Bytes buffer;
    std::uint32_t count;
  };
  const std::vector<Case> cases = {
      {"three records", three, 3},
      {"the last record cut short still counts", cutShort, 3},
      {"a first header length of 17", badFirst, 0},
      {"a bad second header stops the count", badSecond, 1},
      {"fewer bytes than a header", Bytes(17, 0), 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RelayGovernor::frameCount(c.buffer), c.count);
  }
}

}  // namespace
}  // namespace vek::ear
