/*
 * Builds Ethernet frames in memory, passes them through a RelayFramePump into a NetworkView, and
 * checks what the view prints. Text rows are compared literally, apart from the device ids, while
 * JSON lines are parsed and checked field by field. The capture times are fixed numbers, so order
 * and timestamps can be predicted.
 */
#include "tools/monitor/network_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ear/testing/frames.h"

namespace vek::tools {
namespace {

using ear::testing::Bytes;
using ear::testing::Frame;
using ear::testing::macA;
using ear::testing::macB;
using ear::testing::macBroadcast;

// Feeds `frames` to `view` as one delivered buffer, at `seconds`.
void feed(NetworkView& view, const std::vector<Bytes>& frames, std::int32_t seconds) {
  // A new pump for each call, so only the view carries anything from one buffer to the next.
  ear::RelayFramePump pump;
  for (const auto& item : pump.ingest(ear::testing::captureBuffer(frames, seconds))) view.observe(item);
}

// The source port stays at the builder's default, 49152 in the rows below, so frames with equal
// addresses and destination port fall into one flow.
Bytes tcp(std::uint32_t src, std::uint32_t dst, std::uint16_t dstPort, std::uint64_t srcMAC = macA) {
  return Frame().ethernet(macB, srcMAC, 0x0800).ipv4({.src = src, .dst = dst}).tcp({.dstPort = dstPort}).bytes();
}

TEST(NetworkView, FlowsMostRecentFirstAsTextOrAsTheDecodersJSON) {
  NetworkView view;
  // Each segment is 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP, so two make the 108 bytes
  // expected below. The ICMP frame is 14 + 20 + 8 = 42, and being five seconds newer it is listed
  // first.
  feed(view, {tcp(0x0A000001, 0x0A000002, 502), tcp(0x0A000001, 0x0A000002, 502)}, 1700000000);
  feed(view, {Frame().ethernet(macB, macA, 0x0800).ipv4({.proto = 1}).payload(8).bytes()}, 1700000005);
  EXPECT_EQ(view.flowLines(false), (std::vector<std::string>{
                                       "flows: 2",
                                       "  icmp 10.0.0.1 > 10.0.0.2  packets 1  bytes 42",
                                       "  tcp 10.0.0.1:49152 > 10.0.0.2:502  packets 2  bytes 108",
                                   }));
  const auto json = view.flowLines(true);
  ASSERT_EQ(json.size(), 2U);
  // JSON output has no heading, so the older TCP flow is at index 1.
  const auto tcpFlow = base::JSON::parse(json[1])["flow"];
  EXPECT_EQ(tcpFlow["srcIP"], "10.0.0.1");
  EXPECT_EQ(tcpFlow["dstPort"], 502);
  EXPECT_EQ(tcpFlow["packets"], 2);
  EXPECT_EQ(tcpFlow["bytes"], 108);
  EXPECT_EQ(tcpFlow["synSeen"], true);
  EXPECT_EQ(base::JSON::parse(json[0])["flow"]["proto"], 1);
}

TEST(NetworkView, ATextTableShowsAtMostItsRowsAndCountsTheRest) {
  NetworkView view;
  std::vector<Bytes> frames;
  // Every destination port opens a flow of its own: ports 1 to 23, three more than the table
  // shows.
  for (std::uint16_t port = 1; port <= NetworkView::textRows + 3; ++port) frames.push_back(tcp(0x0A000001, 0x0A000002, port));
  feed(view, frames, 1700000000);
  const auto lines = view.flowLines(false);
  // The heading, 20 rows and the closing count.
  ASSERT_EQ(lines.size(), 1 + NetworkView::textRows + 1);
  EXPECT_EQ(lines.front(), "flows: 23");
  EXPECT_EQ(lines.back(), "  and 3 more");
  EXPECT_EQ(view.flowLines(true).size(), 23U);
}

TEST(NetworkView, DevicesFromARPAndIPv4SendersWithTheirAddresses) {
  NetworkView view;
  feed(view, {Frame().ethernet(macBroadcast, macA, 0x0806).arp({.senderMAC = macA, .senderIP = 0x0A000001}).bytes()},
       1700000000);
  // The first frame brings in a second sender; the second comes from macA again and moves only its
  // lastSeen. Destination addresses create no devices, so the count stays at two.
  feed(view, {tcp(0x0A000002, 0x0A000001, 502, 0x001A2B000002), tcp(0x0A000001, 0x0A000002, 502)}, 1700000010);
  EXPECT_EQ(view.deviceCount(), 2U);
  const auto text = view.deviceLines(false);
  ASSERT_EQ(text.size(), 3U);
  EXPECT_EQ(text[0], "devices: 2");
  // Both were seen last at the same time; each row names the device's address and IP.
  std::vector<std::string> rows = {text[1], text[2]};
  // Makes the checks independent of the table's order: 00:1a sorts before 02:00. Only the start of
  // each row is compared, since the id at its end is not known here.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows[0].rfind("  00:1a:2b:00:00:02  10.0.0.2  id ", 0), 0U) << rows[0];
  EXPECT_EQ(rows[1].rfind("  02:00:00:00:00:0a  10.0.0.1  id ", 0), 0U) << rows[1];

  const auto json = view.deviceLines(true);
  ASSERT_EQ(json.size(), 2U);
  const auto device = base::JSON::parse(json[0].find("02:00:00:00:00:0a") != std::string::npos ? json[0] : json[1]);
  EXPECT_EQ(device["device"]["macs"], base::JSON::array({"02:00:00:00:00:0a"}));
  EXPECT_EQ(device["device"]["ips"], base::JSON::array({"10.0.0.1"}));
  // The buffer builder gives each record its index as microseconds.
  EXPECT_EQ(device["device"]["firstSeen"], 1700000000);
  // macA's frame has index 1 in the second buffer, hence the extra microsecond. Doubles of this
  // size lie about 0.24 microseconds apart, so an exact comparison would be fragile.
  EXPECT_NEAR(device["device"]["lastSeen"].get<double>(), 1700000010.000001, 1e-6);
}

}  // namespace
}  // namespace vek::tools
