/*
 * Tests the parsing and ordering of neighbour entries on hand-built netlink bytes, then the whole
 * read against a real kernel table. attribute, message and netlink nest to build a datagram from
 * the inside out, each adding its own header, and joined puts several messages into one datagram.
 * The kernel test fills a private network's table with ip commands on a thread of its own, and is
 * skipped when such a network cannot be made.
 */
#include "platform/linux/network/kernel_neighbours.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/linux/network/testing/private_network.h"

namespace vek::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using KernelNeighbours::Neighbour;

// Low byte first, as netlink has it on a little-endian machine.
void append16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void append32(Bytes& out, std::uint32_t value) {
  append16(out, static_cast<std::uint16_t>(value));
  append16(out, static_cast<std::uint16_t>(value >> 16));
}

// The length field counts the 4-byte header and the data but not the padding: a 6-byte address
// claims 10 and takes up 12. A nonzero `claimedLength` replaces that figure, to build an attribute
// that lies about its size.
Bytes attribute(std::uint16_t type, const Bytes& data, std::uint16_t claimedLength = 0) {
  Bytes out;
  append16(out, claimedLength != 0 ? claimedLength : static_cast<std::uint16_t>(4 + data.size()));
  append16(out, type);
  for (const auto byte : data) out.push_back(byte);
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

// One netlink message of `type` (header, 16 bytes) with `body` after it.
Bytes netlink(std::uint16_t type, const Bytes& body) {
  Bytes out;
  append32(out, static_cast<std::uint32_t>(16 + body.size()));
  append16(out, type);
  // Zeros for the flags (2 bytes), sequence number (4) and port ID (4), which complete the 16-byte
  // header.
  for (int i = 0; i < 10; ++i) out.push_back(0);
  for (const auto byte : body) out.push_back(byte);
  return out;
}

// An RTM_NEWNEIGH-like message whose ndmsg has `family` and `state`, then `attributes`.
Bytes message(std::uint16_t type, std::uint8_t family, std::uint16_t state, const std::vector<Bytes>& attributes) {
  // The family, 3 bytes of padding and a 4-byte interface index; the state, flags and type that
  // follow bring ndmsg to its 12 bytes.
  Bytes body = {family, 0, 0, 0, 0, 0, 0, 0};
  append16(body, state);
  body.push_back(0);
  body.push_back(0);
  for (const auto& a : attributes) {
    for (const auto byte : a) body.push_back(byte);
  }
  return netlink(type, body);
}

Bytes control(std::uint16_t type) { return netlink(type, Bytes(4, 0)); }

// A whole 16-byte nda_cacheinfo with the confirmation age first; the other three fields stay zero.
Bytes cacheInfo(std::uint32_t confirmedAgo) {
  Bytes out;
  append32(out, confirmedAgo);
  for (int i = 0; i < 12; ++i) out.push_back(0);
  return out;
}

const Bytes ip7 = {10, 9, 0, 7};
const Bytes macA = {2, 0, 0, 0, 9, 7};

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(KernelNeighbours, ParsesTheEntriesOfADumpAndDistrustsABrokenOne) {
  const Bytes entry = message(RTM_NEWNEIGH, AF_INET, NUD_REACHABLE,
                              {attribute(NDA_DST, ip7), attribute(NDA_LLADDR, macA), attribute(NDA_CACHEINFO, cacheInfo(42))});
  const Neighbour parsed{"10.9.0.7", 0x020000000907ULL, NUD_REACHABLE, 42};
  // One byte is missing while the header still claims the full length, so the message runs past
  // the data.
  Bytes cut = entry;
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<std::vector<Neighbour>> entries;
    bool done;
  };
  // An entry that is merely unusable is left out and the datagram still parses, giving an empty
  // list; an error message or a broken message length gives nullopt. The entry placed after
  // NLMSG_DONE must not appear, and the attribute that claims 200 bytes costs its entry the
  // hardware address.
  const std::vector<Case> cases = {
      {"one entry, more to come", entry, std::vector<Neighbour>{parsed}, false},
      {"then the end", joined({entry, control(NLMSG_DONE), entry}), std::vector<Neighbour>{parsed}, true},
      {"IPv6 entries are not ours", message(RTM_NEWNEIGH, AF_INET6, NUD_REACHABLE, {attribute(NDA_LLADDR, macA)}),
       std::vector<Neighbour>{}, false},
      {"no hardware address yet", message(RTM_NEWNEIGH, AF_INET, NUD_INCOMPLETE, {attribute(NDA_DST, ip7)}),
       std::vector<Neighbour>{}, false},
      {"a hardware address of another length",
       message(RTM_NEWNEIGH, AF_INET, NUD_REACHABLE, {attribute(NDA_DST, ip7), attribute(NDA_LLADDR, {1, 2, 3, 4})}),
       std::vector<Neighbour>{}, false},
      {"an attribute longer than its message",
       message(RTM_NEWNEIGH, AF_INET, NUD_REACHABLE, {attribute(NDA_DST, ip7), attribute(NDA_LLADDR, macA, 200)}),
       std::vector<Neighbour>{}, false},
      {"the kernel refused", control(NLMSG_ERROR), std::nullopt, false},
      {"a message cut short", cut, std::nullopt, false},
      {"a length below the header", Bytes(16, 0), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, since parse sets the flag but does not clear it.
    bool done = false;
    EXPECT_EQ(KernelNeighbours::parse(c.datagram, done), c.entries);
    EXPECT_EQ(done, c.done);
  }
}

TEST(KernelNeighbours, TheMostRecentlyConfirmedComeFirstAndUnusableOnesNever) {
  const std::vector<Neighbour> entries = {
      {"10.0.0.1", 0xA, NUD_STALE, 500},       // the device's old address, long unconfirmed
      {"10.0.0.2", 0xA, NUD_REACHABLE, 30},    // and its new one
      {"10.0.0.3", 0xB, NUD_STALE, 100},
      {"10.0.0.4", 0xC, NUD_DELAY, 700},
      {"10.0.0.5", 0xD, NUD_PERMANENT, 0},
      {"10.0.0.6", 0xE, NUD_INCOMPLETE, 0},
      {"10.0.0.7", 0xE, NUD_FAILED, 0},
      {"10.0.0.8", 0xF, NUD_NOARP, 0},
      {"10.0.0.9", 0x0, NUD_REACHABLE, 0},
      {"10.0.0.10", 0x10, NUD_PROBE, 30},
  };
  EXPECT_EQ(KernelNeighbours::mostRecentFirst(entries),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"10.0.0.5", 0xD},
                                                                {"10.0.0.10", 0x10},
                                                                {"10.0.0.2", 0xA},
                                                                {"10.0.0.4", 0xC},
                                                                {"10.0.0.3", 0xB},
                                                                {"10.0.0.1", 0xA}}));
}

// The reason for skipping goes back through `skipped`, because GTEST_SKIP leaves just the function
// it stands in and the test body has to be the one to return.
void checkTheKernelsTable(std::string& skipped) {
  auto network = testing::PrivateNetwork::create();
  if (!network) {
    skipped = network.error();
    return;
  }
  const std::string cap = testing::PrivateNetwork::captureSide;
  ASSERT_EQ((*network)->run("ip addr add 10.9.0.1/24 dev " + cap), 0);
  // One device at its old address (stale) and its new one (reachable), another
  // resolved for good, and an address that never answered.
  ASSERT_EQ((*network)->run("ip neigh add 10.9.0.8 lladdr 02:00:00:00:09:07 dev " + cap + " nud stale && " +
                            "ip neigh add 10.9.0.7 lladdr 02:00:00:00:09:07 dev " + cap + " nud reachable && " +
                            "ip neigh add 10.9.0.20 lladdr 02:00:00:00:09:20 dev " + cap + " nud permanent && " +
                            "ip neigh add 10.9.0.9 dev " + cap + " nud incomplete"),
            0);
  const auto table = KernelNeighbours::read();
  const auto at = [&](const std::string& ip) {
    return std::find_if(table.begin(), table.end(), [&](const auto& pair) { return pair.first == ip; });
  };
  // Four entries were added; the incomplete one has no hardware address and is left out.
  ASSERT_EQ(table.size(), 3U);
  ASSERT_NE(at("10.9.0.7"), table.end());
  ASSERT_NE(at("10.9.0.20"), table.end());
  // These are positions in one vector, so the smaller iterator is the earlier entry.
  EXPECT_LT(at("10.9.0.7"), at("10.9.0.8")) << "the reachable entry before the stale one";
  EXPECT_EQ(at("10.9.0.8")->second, 0x020000000907ULL);
}

TEST(KernelNeighbours, ReadsTheTableOfTheCallingThreadsNamespace) {
  std::string skipped;
  // Network namespaces belong to threads on Linux, so work done in a separate thread leaves the
  // namespace of the test runner's thread alone. The join has to come before `skipped` is read.
  std::thread([&] { checkTheKernelsTable(skipped); }).join();
  if (!skipped.empty()) GTEST_SKIP() << "no private network: " << skipped;
}

}  // namespace
}  // namespace vek::platform
