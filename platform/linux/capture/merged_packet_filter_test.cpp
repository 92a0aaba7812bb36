/*
 * Runs rewritten filters through the BPF interpreter and compares the number of bytes each returns
 * with a table of cases. One test takes the fixed capture program and real frames on both sides of
 * its snap length. The other takes a small hand-written program with several return lengths.
 */
#include "platform/linux/capture/merged_packet_filter.h"

#include <gtest/gtest.h>

#include <vector>

#include "ear/capture/bpf_interpreter.h"
#include "ear/testing/frames.h"

namespace vek::platform {
namespace {

using ear::BPFInsn;
using ear::BPFInterpreter::run;
using ear::testing::Bytes;
using ear::testing::Frame;
using ear::testing::macA;
using ear::testing::macB;

constexpr std::uint32_t whole = UINT32_MAX;

// The installed program keeps what it kept for packets up to its snap length and the
// whole of longer ones it accepts; what it refused stays refused.
TEST(KeepLongPacketsWhole, TheFixedFilterKeepsLongAcceptedPacketsWhole) {
  const auto filter = keepLongPacketsWhole(ear::BPFProgram::instructions);
  EXPECT_EQ(filter.snapLength, ear::BPFProgram::snapLength);
  const auto tcp = [](std::uint16_t port, std::size_t payload) {
    return Frame().ethernet(macB, macA, 0x0800).ipv4().tcp({.dstPort = port, .flags = 0x10}).payload(payload).bytes();
  };
  struct Case {
    const char* name;
    Bytes frame;
    std::uint32_t kept;
  };
  // Ethernet, IPv4 and TCP headers take 14 + 20 + 20 = 54 bytes, so a payload of 1024 - 54 makes a
  // frame of exactly 1024. The tail jumps on strictly greater, so only the next byte switches to
  // the whole packet.
  const Case cases[] = {
      {"short, accepted", tcp(502, 100), 1024},
      {"exactly the snap length, accepted", tcp(502, 1024 - 54), 1024},
      {"one byte longer, accepted", tcp(502, 1024 - 53), whole},
      {"a merged 64 KB packet, accepted", tcp(502, 65000), whole},
      {"long, refused", tcp(5555, 65000), 0},
      {"short, refused", tcp(5555, 10), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto length = static_cast<std::uint32_t>(c.frame.size());
    EXPECT_EQ(run(filter.rows, c.frame, length), c.kept);
    // Only acceptance is compared with the original program, since the kept lengths differ on
    // purpose for long frames.
    EXPECT_EQ(run(ear::BPFProgram::instructions, c.frame, length) != 0, c.kept != 0);
  }
}

TEST(KeepLongPacketsWhole, EachLengthGetsItsOwnTail) {
  // Byte 0 chooses: 1 keeps 100, 2 keeps 200, 3 keeps what the accumulator holds,
  // anything else nothing.
  const std::vector<BPFInsn> rows = {
      {0x30, 0, 0, 0},  {0x15, 0, 1, 1}, {0x06, 0, 0, 100}, {0x15, 0, 1, 2},
      {0x06, 0, 0, 200}, {0x15, 0, 1, 3}, {0x16, 0, 0, 0},  {0x06, 0, 0, 0},
  };
  // The eight rows gain tails at 8 and 12: row 2 becomes a jump of 8 - 2 - 1 = 5, row 4 one of 12
  // - 4 - 1 = 7.
  const auto filter = keepLongPacketsWhole(rows);
  EXPECT_EQ(filter.snapLength, 200u);
  struct Case {
    std::uint8_t choice;
    std::uint32_t length;
    std::uint32_t kept;
  };
  const Case cases[] = {
      {1, 100, 100}, {1, 101, whole}, {2, 150, 200}, {2, 201, whole}, {3, 5000, 3}, {4, 5000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.choice} << " of " << c.length);
    const Bytes frame(c.length, c.choice);
    EXPECT_EQ(run(filter.rows, frame, c.length), c.kept);
  }
  EXPECT_EQ(keepLongPacketsWhole(std::vector<BPFInsn>{{0x06, 0, 0, 0}}).snapLength, whole) << "keeps nothing";
}

}  // namespace
}  // namespace vek::platform
