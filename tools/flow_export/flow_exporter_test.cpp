/*
 * Runs the exporter against a receiver on the loopback address and examines the datagrams that
 * arrive. Frames are built with chosen capture times, so time-outs and template refreshes happen
 * without waiting for a clock. The tests cover the normal path over both address families, the
 * repeated templates, a port where nothing listens, and a collector that goes away during the run.
 */
#include "tools/flow_export/flow_exporter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ear/decode/frame_decoder.h"
#include "ear/testing/frames.h"
#include "tools/flow_export/testing/ipfix_receiver.h"

namespace vek::tools {
namespace {

using ear::testing::Frame;

// Goes through a double so that tests can write fractions of a second.
ear::FlowTime at(double seconds) {
  return ear::FlowTime(std::chrono::duration_cast<ear::FlowTime::duration>(std::chrono::duration<double>(seconds)));
}

// A whole number of seconds that fits 32 bits, so the export time in a message header can be
// compared with it exactly.
constexpr double epoch = 1'700'000'000;

using testing::IPFIXReceiver;

// Reads a big-endian number, the byte order of IPFIX headers. Offset 4 holds the export time and
// offset 12 the observation domain. The caller must make sure that four bytes follow `at`.
std::uint32_t be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

// Frames with the same port and family belong to one flow; a new source port makes a new flow.
ear::DecodedFrame udp(std::uint16_t srcPort, bool ipv6 = false) {
  Frame frame;
  if (ipv6) {
    frame.ethernet(ear::testing::macB, ear::testing::macA, 0x86DD).ipv6({.nextHeader = 17});
  } else {
    frame.ethernet(ear::testing::macB, ear::testing::macA, 0x0800).ipv4({.proto = 17});
  }
  auto decoded = ear::FrameDecoder::decode(frame.udp({.srcPort = srcPort}).payload(20).bytes());
  EXPECT_TRUE(decoded.has_value());
  return *decoded;
}

TEST(FlowExporter, SendsTemplatesFirstThenEveryFlowInMessagesThatFitADatagram) {
  struct Case {
    std::string name;
    IPFIXReceiver::Family family;
  };
  const std::vector<Case> cases = {{"an IPv4 collector", IPFIXReceiver::Family::ipv4},
                                   {"an IPv6 collector", IPFIXReceiver::Family::ipv6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPFIXReceiver collector(c.family);
    ASSERT_TRUE(collector.valid()) << "no loopback address of this family";
    auto exporter =
        FlowExporter::start({.collector = {collector.host(), collector.port()}, .observationDomain = 77}, at(epoch));
    ASSERT_TRUE(exporter) << exporter.error();
    // One flow falls idle, one lasts past the active time-out, and enough flows of
    // both families for several messages are still open when the run ends.
    (*exporter)->observe(udp(1000), 80, at(epoch));
    // Seven packets, at 0 to 60 s. The tick at 20 s ends the flow from port 1000, idle for 20 s.
    // The packet at 60 s ends this flow's first record, with six packets, and opens a second one.
    for (double t = 0; t <= 60; t += 10) (*exporter)->observe(udp(2000), 80, at(epoch + t));
    // Even ports travel over IPv6 and odd ones over IPv4, 30 flows each. They are one second old
    // at the finish, so neither time-out has touched them.
    for (std::uint16_t port = 1; port <= 60; ++port) (*exporter)->observe(udp(port, port % 2 == 0), 80, at(epoch + 61));
    (*exporter)->finish(at(epoch + 62));

    const auto messages = collector.datagrams();
    // The templates and at least two messages of records, which shows that the records were
    // divided.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(testing::setIDs(messages[0]), std::vector<std::uint16_t>{2});  // the template set
    std::size_t dataSets = 0;
    for (const auto& message : messages) {
      EXPECT_LE(message.size(), IPFIXEncoder::maxMessageBytes);
      EXPECT_EQ(be32(message, 12), 77u);  // the observation domain
      for (const auto id : testing::setIDs(message)) dataSets += id == 256 || id == 257;
    }
    EXPECT_GE(dataSets, 2u);
    EXPECT_EQ(be32(messages.back(), 4), epoch + 62);  // export time: the capture's, not the clock's
    std::map<std::uint64_t, std::uint64_t> reasons;  // flowEndReason: records
    for (const auto& record : testing::dataRecords(messages)) ++reasons[record.at(testing::element::flowEndReason)];
    // The 61 forced ends are the 60 flows opened at 61 s and the second record of the flow from
    // port 2000. With one idle and one active end that makes the 63 flows counted below.
    EXPECT_EQ(reasons, (std::map<std::uint64_t, std::uint64_t>{
                           {static_cast<std::uint64_t>(FlowEndReason::idleTimeout), 1},
                           {static_cast<std::uint64_t>(FlowEndReason::activeTimeout), 1},
                           {static_cast<std::uint64_t>(FlowEndReason::forcedEnd), 61}}));
    EXPECT_EQ((*exporter)->counters(),
              (FlowExportCounters{.flows = 63, .messages = messages.size(), .unsentFlows = 0, .unsentMessages = 0}));
  }
}

TEST(FlowExporter, ResendsTheTemplatesOnTheRefreshInterval) {
  IPFIXReceiver collector;
  auto exporter = FlowExporter::start({.collector = {"127.0.0.1", collector.port()}, .templateRefresh = 600}, at(epoch));
  ASSERT_TRUE(exporter) << exporter.error();
  std::size_t templateMessages = 0;
  // Frames 10 s apart each cause a tick, so a refresh is noticed on the very frame that reaches
  // it. The next one would fall at 1800 s, after the end.
  for (double t = 0; t <= 1300; t += 10) (*exporter)->observe(udp(1), 80, at(epoch + t));
  for (const auto& message : collector.datagrams()) templateMessages += testing::setIDs(message).front() == 2;
  EXPECT_EQ(templateMessages, 3u);  // at 0, 600 and 1200 s
}

TEST(FlowExporter, RefusesACollectorThatDoesNotListen) {
  IPFIXReceiver collector;
  // Taking the port from a receiver and then closing it gives a port that was free a moment ago,
  // where nothing should be listening.
  const std::uint16_t port = collector.port();
  collector.close();
  const auto exporter = FlowExporter::start({.collector = {"127.0.0.1", port}}, at(epoch));
  ASSERT_FALSE(exporter);
  EXPECT_EQ(exporter.error(), "the collector 127.0.0.1:" + std::to_string(port) + " does not take IPFIX over UDP");
}

TEST(FlowExporter, CountsWhatItCouldNotSendOnceTheCollectorIsGone) {
  IPFIXReceiver collector;
  // With frames 3 s apart and an idle time-out of 1 s, each frame's tick ends the flow of the
  // frame before. The sixth flow is ended by finish().
  auto exporter = FlowExporter::start({.collector = {"127.0.0.1", collector.port()}, .idleTimeout = 1}, at(epoch));
  ASSERT_TRUE(exporter) << exporter.error();
  collector.close();
  // Each second ends a flow; the host's refusals make every other send fail.
  for (std::uint16_t second = 1; second <= 6; ++second) {
    (*exporter)->observe(udp(second), 80, at(epoch + 3 * second));
  }
  (*exporter)->finish(at(epoch + 30));
  const auto counters = (*exporter)->counters();
  // Only a lower bound, because a send counts as made once the socket takes it, and the refusal
  // shows up on a later one.
  EXPECT_GE(counters.unsentMessages, 1u);
  EXPECT_GE(counters.unsentFlows, 1u);
  // However the sends turn out, each record is counted exactly once, as sent or as lost.
  EXPECT_EQ(counters.flows + counters.unsentFlows, 6u);
  EXPECT_EQ((*exporter)->openFlows(), 0u);
}

}  // namespace
}  // namespace vek::tools
