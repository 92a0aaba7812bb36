/*
 * Shows an EarLevelDetector frames with chosen addresses and checks whether it reports a full ear.
 * The table gives each row a new detector, so no row depends on another, while the last test keeps
 * one detector across two frames to show that its state lasts.
 */
#include "ear/client/ear_level_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::ear {
namespace {

// All three are unicast addresses: the lowest bit of the first octet, which marks multicast, is
// clear in 0x3C and 0x00.
constexpr std::uint64_t own = 0x3C22FB000001;
constexpr std::uint64_t peerA = 0x001A2B000001;
constexpr std::uint64_t peerB = 0x001A2B000002;

// The detector reads only the two addresses, so the other fields just complete the frame.
DecodedFrame frameBetween(std::uint64_t dst, std::uint64_t src) {
  return DecodedFrame{.ethernet = {.dst = MAC(dst), .src = MAC(src), .etherType = 0x88B5}, .network = OtherNetwork{0x88B5}};
}

TEST(EarLevelDetector, OnlyUnicastBetweenOtherMachinesMakesTheEarFull) {
  struct Case {
    std::string name;
    std::set<std::uint64_t> ownMACs;
    std::uint64_t dst, src;
    bool full;
  };
  const std::vector<Case> cases = {
      {"broadcast", {own}, 0xFFFFFFFFFFFF, peerA, false},
      {"IPv6 neighbour discovery multicast", {own}, 0x3333FF000001, peerA, false},
      {"IPv4 multicast", {own}, 0x01005E000001, peerA, false},
      {"to the host", {own}, own, peerA, false},
      {"from the host", {own}, peerA, own, false},
      {"between two others", {own}, peerB, peerA, true},
      {"locally administered unicast between others", {own}, 0x020000000001, peerA, true},
      {"no own addresses known: any unicast", {}, own, peerA, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EarLevelDetector detector(c.ownMACs);
    detector.observe(frameBetween(c.dst, c.src));
    EXPECT_EQ(detector.isFull(), c.full);
  }
}

TEST(EarLevelDetector, StaysFullOnceFull) {
  EarLevelDetector detector({own});
  detector.observe(frameBetween(peerB, peerA));
  // A broadcast from the host would leave a new detector not full; here it must not undo the first
  // frame.
  detector.observe(frameBetween(0xFFFFFFFFFFFF, own));
  EXPECT_TRUE(detector.isFull());
}

}  // namespace
}  // namespace vek::ear
