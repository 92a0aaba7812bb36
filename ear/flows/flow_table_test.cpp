/*
 * Checks how keys are taken from frames, how evenly they hash, and how the table counts, evicts,
 * expires and lists flows. Where decoding matters, frames are built layer by layer and put through
 * the real decoder; the other table tests pass keys directly. Times are made-up seconds, so ages
 * are exact and nothing waits on a clock.
 */
#include "ear/flows/flow_table.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "ear/decode/frame_decoder.h"
#include "ear/testing/frames.h"

namespace vek::ear {
namespace {

using testing::Frame;

// Counts from the clock's epoch; fractions such as 9.5 are kept down to the clock's tick.
FlowTime at(double seconds) {
  return FlowTime(std::chrono::duration_cast<FlowTime::duration>(std::chrono::duration<double>(seconds)));
}

// The destination address is fixed, so two keys made here differ only in the arguments that
// differ.
FlowKey v4Key(std::uint32_t src, std::uint16_t srcPort = 1000, std::uint8_t proto = 6, std::uint16_t dstPort = 502) {
  return {IPAddress::v4(src), IPAddress::v4(0x0A000001), proto, srcPort, dstPort};
}

DecodedFrame decoded(const testing::Bytes& bytes) {
  auto frame = FrameDecoder::decode(bytes);
  EXPECT_TRUE(frame.has_value());
  return *frame;
}

TEST(FlowKey, ComesFromTheFramesAddressesProtocolAndPorts) {
  struct Case {
    std::string name;
    testing::Bytes frame;
    std::optional<FlowKey> key;
  };
  // Each IPv4 case copies this header with `Frame(eth)` and adds its own layers to the copy.
  const Frame eth = Frame().ethernet(testing::macB, testing::macA, 0x0800);
  const std::vector<Case> cases = {
      {"TCP", Frame(eth).ipv4({.proto = 6, .src = 1, .dst = 2}).tcp({.srcPort = 7, .dstPort = 8}).bytes(),
       FlowKey{IPAddress::v4(1), IPAddress::v4(2), 6, 7, 8}},
      {"UDP", Frame(eth).ipv4({.proto = 17, .src = 1, .dst = 2}).udp({.srcPort = 9, .dstPort = 10}).bytes(),
       FlowKey{IPAddress::v4(1), IPAddress::v4(2), 17, 9, 10}},
      {"ICMP: ports 0", Frame(eth).ipv4({.proto = 1, .src = 1, .dst = 2}).payload(8).bytes(),
       FlowKey{IPAddress::v4(1), IPAddress::v4(2), 1, 0, 0}},
      {"non-first fragment of TCP: ports 0",
       Frame(eth).ipv4({.flags = 0, .fragmentOffset = 10, .proto = 6, .src = 1, .dst = 2}).payload(20).bytes(),
       FlowKey{IPAddress::v4(1), IPAddress::v4(2), 6, 0, 0}},
      {"IPv6 UDP after an extension header",
       Frame().ethernet(testing::macB, testing::macA, 0x86DD).ipv6({.nextHeader = 0, .srcHi = 0, .srcLo = 1, .dstHi = 0, .dstLo = 2})
           .ipv6Extension(17).udp({.srcPort = 5, .dstPort = 6}).bytes(),
       FlowKey{IPAddress::v6({0, 1}), IPAddress::v6({0, 2}), 17, 5, 6}},
      {"ARP: no key", Frame().ethernet(testing::macBroadcast, testing::macA, 0x0806).arp().bytes(), std::nullopt},
      {"other EtherType: no key", Frame().ethernet(testing::macB, testing::macA, 0x88CC).payload(10).bytes(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlowKey::of(decoded(c.frame)), c.key);
  }
  // Two address families and two different ports, so that a `reversed` which forgot to swap either
  // pair would show.
  const FlowKey key{IPAddress::v4(1), IPAddress::v6({0, 2}), 6, 7, 8};
  EXPECT_EQ(key.reversed(), (FlowKey{IPAddress::v6({0, 2}), IPAddress::v4(1), 6, 8, 7}));
  EXPECT_EQ(key.reversed().reversed(), key);
}

TEST(FlowKeyHash, SpreadsKeysThatDifferInOneSmallField) {
  // Real traffic: many flows differing only in a source port, or only in the last
  // address byte. Their hashes must be distinct and fill the low bits evenly.
  struct Case {
    std::string name;
    std::function<FlowKey(std::uint32_t)> key;
    std::uint32_t count;
  };
  // In the last two cases the low byte of i goes into the address and the rest into another field:
  // 0x0102 gives an address ending in 2 and protocol or port 1. So all 65536 keys are distinct.
  const std::vector<Case> cases = {
      {"source port", [](std::uint32_t i) { return v4Key(0xC0A80A05, static_cast<std::uint16_t>(i)); }, 65536},
      {"destination port", [](std::uint32_t i) { return v4Key(0xC0A80A05, 50000, 6, static_cast<std::uint16_t>(i)); }, 65536},
      {"last IPv4 byte and protocol", [](std::uint32_t i) { return v4Key(0xC0A80A00 | (i & 0xFF), 1000, static_cast<std::uint8_t>(i >> 8)); }, 65536},
      {"last IPv6 byte and port",
       [](std::uint32_t i) {
         return FlowKey{IPAddress::v6({0xFE80000000000000, i & 0xFF}), IPAddress::v6({0xFE80000000000000, 1}), 17,
                        static_cast<std::uint16_t>(i >> 8), 53};
       },
       65536},
  };
  // A power of two, so the modulus below keeps just the low 16 bits of the hash; a prime count
  // would hide weakness in them.
  constexpr std::size_t buckets = 1 << 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unordered_set<std::size_t> hashes;
    std::vector<int> load(buckets, 0);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      const std::size_t h = FlowKeyHash{}(c.key(i));
      hashes.insert(h);
      ++load[h % buckets];
    }
    // Among 65536 random 64-bit values, the chance of even one collision is about 1 in 2^33, so a
    // duplicate means that the hash lost part of a key.
    EXPECT_EQ(hashes.size(), c.count);
    // A uniform hash puts 65536 keys into 65536 buckets with a largest bucket of
    // about 8; a collapsing one piles them up.
    EXPECT_LE(*std::max_element(load.begin(), load.end()), 12);
  }
}

TEST(FlowTable, CountsPacketsBytesAndTimes) {
  FlowTable table;
  const FlowKey key = v4Key(1);
  EXPECT_EQ(table.observe(key, 100, at(10)), (FlowUpdate{key, true}));
  EXPECT_EQ(table.observe(key, 50, at(5), true), (FlowUpdate{key, false}));   // earlier: lowers firstSeen
  EXPECT_EQ(table.observe(key, -7, at(20)), (FlowUpdate{key, false}));       // later: raises lastSeen; no bytes
  EXPECT_EQ(table.observe(key, 1, at(12)), (FlowUpdate{key, false}));        // between: neither
  // 100 + 50 + 0 + 1 bytes: the negative length still counts as a packet. Only the second call
  // reported a connection request, and the two later calls must not clear it.
  EXPECT_EQ(table[key], (FlowStats{.packets = 4, .bytes = 151, .firstSeen = at(5), .lastSeen = at(20), .synSeen = true}));
  EXPECT_EQ(table[v4Key(2)], std::nullopt);
  EXPECT_EQ(table.count(), 1U);
}

// The sum is unsigned, so passing 2^64 is well defined. Two calls with the largest length bring it
// to 2^64 - 2, and a small third one carries it over.
TEST(FlowTable, CountersWrap) {
  FlowTable table;
  const FlowKey key = v4Key(1);
  (void)table.observe(key, std::numeric_limits<std::int64_t>::max(), at(0));
  (void)table.observe(key, std::numeric_limits<std::int64_t>::max(), at(0));
  (void)table.observe(key, 3, at(0));
  EXPECT_EQ(table[key]->bytes, 1U);  // 2 x (2^63 - 1) + 3 = 2^64 + 1
}

TEST(FlowTable, OnlyASYNWithoutACKIsAConnectionRequest) {
  FlowTable table;
  const Frame eth = Frame().ethernet(testing::macB, testing::macA, 0x0800);
  // In the TCP flags byte 0x02 is SYN and 0x10 is ACK, so the 0x12 below carries both.
  const auto syn = decoded(Frame(eth).ipv4().tcp({.flags = 0x02}).bytes());
  // Spells out the mirror image of the addresses and ports that the builder gives the other two
  // frames by default; the `reversed` check below depends on that match.
  const auto synAck = decoded(Frame(eth).ipv4({.src = 0x0A000002, .dst = 0x0A000001}).tcp({.srcPort = 502, .dstPort = 49152, .flags = 0x12}).bytes());
  const auto ack = decoded(Frame(eth).ipv4().tcp({.flags = 0x10}).bytes());
  const auto request = table.observe(syn, 60, at(1));
  const auto reply = table.observe(synAck, 60, at(2));
  ASSERT_TRUE(request && reply);
  EXPECT_TRUE(reply->isNew) << "the reply direction is a flow of its own";
  EXPECT_EQ(reply->key, request->key.reversed());
  (void)table.observe(ack, 60, at(3));
  // The plain ACK belongs to the same flow as the request, so this also shows that a later packet
  // leaves the mark set.
  EXPECT_TRUE(table[request->key]->synSeen);
  EXPECT_FALSE(table[reply->key]->synSeen);

  const auto arp = decoded(Frame().ethernet(testing::macBroadcast, testing::macA, 0x0806).arp().bytes());
  EXPECT_EQ(table.observe(arp, 60, at(4)), std::nullopt);
  // Still the two directions of the connection: the ARP frame added no flow.
  EXPECT_EQ(table.count(), 2U);
}

TEST(FlowTable, EvictsTheLongestIdleWithTheKeyOrderAsTieBreak) {
  // Shares destination, protocol and ports with the keys of `v4Key`, so only the source address
  // can decide the order.
  const FlowKey v6 = {IPAddress::v6({0, 1}), IPAddress::v4(0x0A000001), 6, 1000, 502};
  struct Case {
    std::string name;
    std::vector<std::pair<FlowKey, double>> flows;  // observed in this order, at these times
    FlowKey victim;
  };
  // In each tie the expected victim is observed last, so a table that simply dropped its first
  // slot would fail. In the first case the victim sits in the middle, and the last flow has to
  // move into its slot.
  const std::vector<Case> cases = {
      {"oldest lastSeen", {{v4Key(1), 5}, {v4Key(2), 3}, {v4Key(3), 4}}, v4Key(2)},
      {"IPv4 source before IPv6", {{v6, 1}, {v4Key(9), 1}}, v4Key(9)},
      {"smaller IPv4 address", {{v4Key(9), 1}, {v4Key(8), 1}}, v4Key(8)},
      {"lower protocol", {{v4Key(1, 1000, 17), 1}, {v4Key(1, 1000, 6), 1}}, v4Key(1, 1000, 6)},
      {"lower source port", {{v4Key(1, 2000), 1}, {v4Key(1, 1000), 1}}, v4Key(1, 1000)},
      {"lower destination port", {{v4Key(1, 1000, 6, 503), 1}, {v4Key(1, 1000, 6, 502), 1}}, v4Key(1, 1000, 6, 502)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly as many places as flows, so the loop below evicts nothing and the next new key
    // evicts one.
    FlowTable table(static_cast<std::int64_t>(c.flows.size()));
    for (const auto& [key, time] : c.flows) (void)table.observe(key, 60, at(time));
    EXPECT_EQ(table.sortedFlows().front().key, c.victim) << "the listing starts with the next victim";
    (void)table.observe(v4Key(0x7F000001), 60, at(0));
    // The newcomer's time 0 is older than those of all flows present, yet it stays: the victim is
    // chosen before the new flow goes in.
    EXPECT_EQ(table.count(), c.flows.size());
    EXPECT_EQ(table[c.victim], std::nullopt);
    EXPECT_EQ(table.evictions(), 1U);
  }
}

TEST(FlowTable, AKnownFlowNeverEvictsAndSmallLimitsHoldOneFlow) {
  // Limits below 1 are raised to 1, so all three values must behave alike.
  for (const std::int64_t limit : {0, -5, 1}) {
    SCOPED_TRACE(limit);
    FlowTable table(limit);
    EXPECT_EQ(table.maxFlows(), 1);
    (void)table.observe(v4Key(1), 60, at(1));
    (void)table.observe(v4Key(1), 60, at(2));
    // The table was already full at the second call, but a known key needs no room.
    EXPECT_EQ(table.evictions(), 0U);
    EXPECT_TRUE(table.observe(v4Key(2), 60, at(3)).isNew);
    EXPECT_TRUE(table.observe(v4Key(3), 60, at(4)).isNew);
    EXPECT_EQ(table.count(), 1U);
    // Each of the two new keys pushed out the only flow held.
    EXPECT_EQ(table.evictions(), 2U);
  }
}

TEST(FlowTable, ExpireKeepsFlowsAgedExactlyTheLimit) {
  FlowTable table(2);
  (void)table.observe(v4Key(1), 60, at(10));
  (void)table.observe(v4Key(2), 60, at(9.5));
  (void)table.observe(v4Key(3), 60, at(20));  // evicts v4Key(2)
  (void)table.observe(v4Key(4), 60, at(30));  // evicts v4Key(1)
  ASSERT_EQ(table.evictions(), 2U);
  // The flows last seen at 20 and 30 are aged 0 and -10 here, and neither exceeds 0.
  EXPECT_EQ(table.expire(0, at(20)), 0) << "aged exactly 0, and a lastSeen after now";
  // At 30 the flow last seen at 20 is aged 10 and goes; the other is aged 0.
  EXPECT_EQ(table.expire(5, at(30)), 1);
  EXPECT_EQ(table.count(), 1U);
  EXPECT_TRUE(table[v4Key(4)]);
  EXPECT_EQ(table.evictions(), 2U) << "expiry is not eviction";
  // A microsecond past the limit of 0 is enough.
  EXPECT_EQ(table.expire(0, at(30.000001)), 1);
  EXPECT_TRUE(table.sortedFlows().empty());
}

TEST(FlowTable, SortedFlowsOldestActivityFirst) {
  FlowTable table;
  (void)table.observe(v4Key(3), 60, at(2));
  (void)table.observe(v4Key(1), 60, at(3));
  (void)table.observe(v4Key(2), 60, at(2));
  std::vector<FlowKey> order;
  for (const auto& entry : table.sortedFlows()) order.push_back(entry.key);
  // Keys 2 and 3 tie at time 2, so the smaller comes first although it was observed last. Key 1,
  // the smallest, ends the list because its activity is the latest.
  EXPECT_EQ(order, (std::vector<FlowKey>{v4Key(2), v4Key(3), v4Key(1)}));
}

}  // namespace
}  // namespace vek::ear
