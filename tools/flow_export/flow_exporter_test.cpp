#include "tools/flow_export/flow_exporter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "base/unique_fd.h"
#include "ear/decode/frame_decoder.h"
#include "ear/testing/frames.h"

namespace vek::tools {
namespace {

using ear::testing::Frame;

ear::FlowTime at(double seconds) {
  return ear::FlowTime(std::chrono::duration_cast<ear::FlowTime::duration>(std::chrono::duration<double>(seconds)));
}

constexpr double epoch = 1'700'000'000;

// A UDP socket on loopback standing in for the collector: it only keeps the datagrams.
class Receiver {
 public:
  Receiver() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }
  void close() { fd_.reset(); }

  std::vector<std::vector<std::uint8_t>> datagrams() {
    std::vector<std::vector<std::uint8_t>> all;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      const auto got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0) return all;
      all.emplace_back(buffer.begin(), buffer.begin() + got);
    }
  }

 private:
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

std::uint32_t be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}
std::uint16_t be16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The set ids of one IPFIX message, after checking its header.
std::vector<std::uint16_t> setIDs(const std::vector<std::uint8_t>& message) {
  EXPECT_GE(message.size(), 16u);
  EXPECT_EQ(be16(message, 0), 10);  // IPFIX
  EXPECT_EQ(be16(message, 2), message.size());
  std::vector<std::uint16_t> ids;
  for (std::size_t at = 16; at + 4 <= message.size(); at += be16(message, at + 2)) {
    ids.push_back(be16(message, at));
    if (be16(message, at + 2) < 4) break;
  }
  return ids;
}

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
  Receiver collector;
  auto exporter =
      FlowExporter::start({.collector = {"127.0.0.1", collector.port()}, .observationDomain = 77}, at(epoch));
  ASSERT_TRUE(exporter) << exporter.error();
  // Enough flows of both families for several messages.
  for (std::uint16_t port = 1; port <= 60; ++port) (*exporter)->observe(udp(port, port % 2 == 0), 80, at(epoch + 1));
  (*exporter)->finish(at(epoch + 2));

  const auto messages = collector.datagrams();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(setIDs(messages[0]), std::vector<std::uint16_t>{2});  // the template set
  std::size_t dataSets = 0;
  for (const auto& message : messages) {
    EXPECT_LE(message.size(), IPFIXEncoder::maxMessageBytes);
    EXPECT_EQ(be32(message, 12), 77u);  // the observation domain
    for (const auto id : setIDs(message)) dataSets += id == 256 || id == 257;
  }
  EXPECT_GE(dataSets, 2u);
  EXPECT_EQ(be32(messages.back(), 4), epoch + 2);  // export time: the capture's, not the clock's
  EXPECT_EQ((*exporter)->counters(),
            (FlowExportCounters{.flows = 60, .messages = messages.size(), .unsentFlows = 0, .unsentMessages = 0}));
}

TEST(FlowExporter, ResendsTheTemplatesOnTheRefreshInterval) {
  Receiver collector;
  auto exporter = FlowExporter::start({.collector = {"127.0.0.1", collector.port()}, .templateRefresh = 600}, at(epoch));
  ASSERT_TRUE(exporter) << exporter.error();
  std::size_t templateMessages = 0;
  for (double t = 0; t <= 1300; t += 10) (*exporter)->observe(udp(1), 80, at(epoch + t));
  for (const auto& message : collector.datagrams()) templateMessages += setIDs(message).front() == 2;
  EXPECT_EQ(templateMessages, 3u);  // at 0, 600 and 1200 s
}

TEST(FlowExporter, RefusesACollectorThatDoesNotListen) {
  Receiver collector;
  const std::uint16_t port = collector.port();
  collector.close();
  const auto exporter = FlowExporter::start({.collector = {"127.0.0.1", port}}, at(epoch));
  ASSERT_FALSE(exporter);
  EXPECT_EQ(exporter.error(), "the collector 127.0.0.1:" + std::to_string(port) + " does not take IPFIX over UDP");
}

TEST(FlowExporter, CountsWhatItCouldNotSendOnceTheCollectorIsGone) {
  Receiver collector;
  auto exporter = FlowExporter::start({.collector = {"127.0.0.1", collector.port()}, .idleTimeout = 1}, at(epoch));
  ASSERT_TRUE(exporter) << exporter.error();
  collector.close();
  // Each second ends a flow; the host's refusals make every other send fail.
  for (std::uint16_t second = 1; second <= 6; ++second) {
    (*exporter)->observe(udp(second), 80, at(epoch + 3 * second));
  }
  (*exporter)->finish(at(epoch + 30));
  const auto counters = (*exporter)->counters();
  EXPECT_GE(counters.unsentMessages, 1u);
  EXPECT_GE(counters.unsentFlows, 1u);
  EXPECT_EQ(counters.flows + counters.unsentFlows, 6u);
  EXPECT_EQ((*exporter)->openFlows(), 0u);
}

}  // namespace
}  // namespace vek::tools
