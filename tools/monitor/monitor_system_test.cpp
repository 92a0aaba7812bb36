// vek-ear-monitor against the real capture relay helper in its lab: the status
// line as the capture hears the network, the flows as a real collector stores
// them, the helper going away and coming back, a lost interface, and a quiet
// stream.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "ear-helper/testing/ear_helper_lab.h"
#include "ear/testing/frames.h"
#include "base/process_runner.h"
#include "platform/linux/network/testing/private_network.h"
#include "tools/flow_export/testing/ipfix_receiver.h"

namespace vek::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ChildProcess;
using ear::testing::EarHelperLab;
using platform::testing::FrameSender;
using platform::testing::PrivateNetwork;

// Tests compare whole lines with these, so the text must match to the byte, the middle dot
// included.
constexpr std::string_view liveBroadcast = "EAR: LIVE (helper, root-owned filter) \u00b7 broadcast ear (L-a)";
constexpr std::string_view liveFull = "EAR: LIVE (helper, root-owned filter) \u00b7 full ear (L-b)";

// Whether a UDP socket of this thread's network namespace is bound to `port`.
bool udpListening(std::uint16_t port) {
  // A network namespace belongs to a thread, and /proc/net shows the one of the process's main
  // thread; thread-self follows the caller.
  std::ifstream table("/proc/thread-self/net/udp");
  char wanted[8];
  // The kernel writes the port as four upper-case hex digits after the address: 2055 becomes
  // ":0807". With the end mark that is 6 of the 8 bytes.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string line;
  // The first line holds the column headings.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    // Only the second field, the local address, is compared, so a socket whose remote port is the
    // wanted one does not match.
    if (fields >> slot >> local && local.ends_with(wanted)) return true;
  }
  return false;
}

class MonitorSystemTest : public ::testing::Test {
 protected:
  // Runs after a skipped or failed test too, hence the check for a lab. A test that stops the
  // helper itself must start it again before it ends.
  void TearDown() override {
    if (lab_) {
      EXPECT_EQ(lab_->stopHelper(), 0) << "the helper ends cleanly when told to stop";
    }
  }

  // A lab whose registry lists the monitor as the application, and a system root
  // where the helper's units are installed and approved. False (skipped) when no
  // lab can be had here.
  bool open(bool promiscuous) {
    auto lab = EarHelperLab::create(
        {.helper = VEK_EAR_HELPER, .probe = VEK_EAR_RELAY_PROBE, .apps = {VEK_MONITOR_TOOL}, .promiscuous = promiscuous});
    if (!lab) {
      skipped_ = lab.error();
      return false;
    }
    // Set before the system root is made, so TearDown stops this helper even when open() returns
    // false below.
    lab_ = std::move(*lab);
    auto system = lab_->approvedSystemRoot(fs::path(VEK_SOURCE_DIR) / "packaging" / "systemd");
    if (system) systemRoot_ = *system;
    return system.has_value();
  }
  fs::path systemRoot() const { return systemRoot_; }

  // Starts the monitor on the lab's own folders instead of the defaults under /run and /etc.
  // Standard error is asked for as well, since tests wait for the message that the relay ended.
  // The caller owns the process.
  std::unique_ptr<ChildProcess> monitor(const std::vector<std::string>& extra) const {
    std::vector<std::string> arguments = {"--runtime-dir", lab_->runtimeFolder().string(), "--registry",
                                          lab_->registry().string(), "--system-root", systemRoot().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(VEK_MONITOR_TOOL, arguments, base::testing::ChildOptions{.withStandardError = true});
  }

  // Reads the monitor's lines until one is `wanted` (true) or nothing more comes
  // within `quiet` (false); every line read goes to `seen`.
  static bool waitForLine(ChildProcess& run, std::string_view wanted, std::vector<std::string>& seen,
                          std::chrono::milliseconds quiet = 60s) {
    // The limit counts from line to line, not for the whole wait. A monitor that prints every
    // second keeps this loop going, so a line that never comes is given up only when the monitor's
    // own --seconds runs out and its output ends.
    while (const auto line = run.readLine(quiet)) {
      seen.push_back(*line);
      // The match is on the whole line and leaves the rest unread, so the next call goes on from
      // the line after it.
      if (*line == wanted) return true;
    }
    return false;
  }

  // Asks the kernel rather than the monitor. The blank after the 1 keeps counts such as 10 from
  // matching, and the status of the pipeline is that of grep, 0 when the text is found.
  bool promiscuous() const {
    return lab_->network().run(std::string("ip -d link show ") + PrivateNetwork::captureSide + " | grep -q 'promiscuity 1 '") ==
           0;
  }

  std::unique_ptr<EarHelperLab> lab_;
  fs::path systemRoot_;
  std::string skipped_;
};

TEST_F(MonitorSystemTest, TheStatusGoesLiveAndSaysHowMuchTheCaptureHears) {
  struct Case {
    std::string name;
    bool promiscuous;
    bool thirdParty;  // frames between two other machines, else broadcast and this host's own
    std::string_view status;
  };
  const std::vector<Case> cases = {
      {"own and broadcast traffic only", false, false, liveBroadcast},
      {"others' unicast in promiscuous mode", true, true, liveFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Promiscuous mode is chosen when a lab is created, so each case needs its own; the old helper
    // is stopped and its lab removed before the next one is made.
    if (lab_) {
      EXPECT_EQ(lab_->stopHelper(), 0);
      lab_.reset();
    }
    if (!open(c.promiscuous)) GTEST_SKIP() << skipped_;
    auto run = monitor({"--seconds", "30", "--stall-seconds", "30", "--devices"});
    std::vector<std::string> seen;
    // Both cases start as the broadcast ear: promiscuous mode alone does not make the status
    // "full", only hearing others' unicast does.
    ASSERT_TRUE(waitForLine(*run, liveBroadcast, seen)) << ::testing::PrintToString(seen);
    EXPECT_EQ(promiscuous(), c.promiscuous) << "the helper follows its ear-promisc file";

    auto sender = FrameSender::open(PrivateNetwork::peerSide);
    ASSERT_TRUE(sender);
    const std::uint64_t self = lab_->network().mac(PrivateNetwork::captureSide);
    const std::uint64_t peer = lab_->network().mac(PrivateNetwork::peerSide);
    // What any host hears: a broadcast ARP request from the peer, and a TCP frame addressed to the
    // capture side. Both belong to the peer, so they make one device.
    std::vector<ear::testing::Bytes> frames = {
        ear::testing::Frame().ethernet(ear::testing::macBroadcast, peer, 0x0806).arp({.senderMAC = peer}).bytes(),
        ear::testing::tcpFrame(80, self, peer)};
    if (c.thirdParty) {
      frames.push_back(ear::testing::Frame()
                           .ethernet(ear::testing::macB, ear::testing::macA, 0x0800)
                           .ipv4({.src = 0x0A000063, .dst = 0x0A000064})
                           .tcp()
                           .bytes());
    }
    ASSERT_EQ(sender->send(frames), frames.size());
    // The status is waited for first because a tick prints it before its device table; waiting the
    // other way round could read past the line.
    ASSERT_TRUE(waitForLine(*run, c.status, seen)) << ::testing::PrintToString(seen);
    ASSERT_TRUE(waitForLine(*run, "devices: " + std::to_string(c.thirdParty ? 2 : 1), seen))
        << ::testing::PrintToString(seen);

    // An interrupt is an ordinary end: the run closes with its summary line and status 0. The
    // output is read to its end to find that last line.
    run->kill(SIGINT);
    std::optional<std::string> last;
    while (const auto line = run->readLine(10s)) last = *line;
    EXPECT_EQ(run->wait(), 0);
    EXPECT_EQ(last.value_or("").rfind("stopped after ", 0), 0U) << last.value_or("(nothing)");
  }
}

TEST_F(MonitorSystemTest, TheCollectorStoresTheFlowsTheMonitorShows) {
  if (!fs::exists("/usr/bin/nfcapd")) GTEST_SKIP() << "nfdump's nfcapd is not installed";
  if (!open(false)) GTEST_SKIP() << skipped_;
  // Loopback starts down in a new network namespace, and the collector is reached through
  // 127.0.0.1.
  ASSERT_EQ(lab_->network().run("ip link set lo up"), 0);
  // A free port of the lab's loopback, given up for nfcapd.
  const std::uint16_t port = testing::IPFIXReceiver().port();
  ASSERT_NE(port, 0);
  const base::testing::TempFolder stored("vek-nfcapd");
  ChildProcess collector("/usr/bin/nfcapd", {"-b", "127.0.0.1", "-p", std::to_string(port), "-w", stored.path().string()});
  // Waits up to 200 times 50 ms, 10 s. UDP reports no missing listener reliably, so records sent
  // before nfcapd has bound its port would be lost and the comparison at the end would fail.
  for (int i = 0; i < 200 && !udpListening(port); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(udpListening(port)) << "nfcapd did not start";

  auto run = monitor({"--seconds", "60", "--flows", "--json", "--ipfix", "127.0.0.1:" + std::to_string(port)});
  std::vector<std::string> seen;
  // Like waitForLine, but with a test on the line, since JSON lines carry counts that change from
  // tick to tick. It adds to seen as well, because the whole output is compared with the
  // collector's files later.
  const auto readUntil = [&](const auto& done) {
    while (const auto line = run->readLine(30s)) {
      seen.push_back(*line);
      if (done(*line)) return true;
    }
    return false;
  };
  ASSERT_TRUE(readUntil([](const std::string& line) { return line.find("\"status\":\"EAR: LIVE") != std::string::npos; }))
      << ::testing::PrintToString(seen);

  // Conversations of both families and transports, each flow its own count of
  // frames and sizes, addressed to the capture side (the helper hears no others).
  auto sender = FrameSender::open(PrivateNetwork::peerSide);
  ASSERT_TRUE(sender);
  const std::uint64_t self = lab_->network().mac(PrivateNetwork::captureSide);
  const std::uint64_t peer = lab_->network().mac(PrivateNetwork::peerSide);
  std::vector<ear::testing::Bytes> frames;
  // Flow n has n + 1 frames with payloads of 40, 50, 60 bytes and so on: 21 frames in all, the
  // last flow having 6 of 40 to 90 bytes. Even flows are IPv4 with UDP from ports 5000, 5002 and
  // 5004, odd ones IPv6 with TCP from 6001, 6003 and 6005. No two flows share both counts, so a
  // mix-up shows.
  for (std::uint16_t flow = 0; flow < 6; ++flow) {
    for (std::uint16_t packet = 0; packet <= flow; ++packet) {
      ear::testing::Frame frame;
      if (flow % 2 == 0) {
        frame.ethernet(self, peer, 0x0800).ipv4({.proto = 17}).udp({.srcPort = static_cast<std::uint16_t>(5000 + flow)});
      } else {
        frame.ethernet(self, peer, 0x86DD).ipv6({.nextHeader = 6}).tcp({.srcPort = static_cast<std::uint16_t>(6000 + flow)});
      }
      frames.push_back(frame.payload(40U + 10U * packet).bytes());
    }
  }
  ASSERT_EQ(sender->send(frames), frames.size());
  // Until a tick's table holds every frame, then once more so nothing is in flight.
  const std::string lastFlow = "\"srcPort\":6005";
  ASSERT_TRUE(readUntil([&](const std::string& line) {
    return line.find(lastFlow) != std::string::npos && line.find("\"packets\":6") != std::string::npos;
  })) << ::testing::PrintToString(seen);
  ASSERT_TRUE(readUntil([&](const std::string& line) { return line.find(lastFlow) != std::string::npos; }));
  run->kill(SIGINT);
  while (const auto line = run->readLine(10s)) seen.push_back(*line);
  EXPECT_EQ(run->wait(), 0) << ::testing::PrintToString(seen);
  std::this_thread::sleep_for(200ms);  // the last datagrams into nfcapd's hands
  // nfcapd completes its current file as it ends, so it must be gone before the script reads the
  // folder.
  collector.kill(SIGTERM);
  EXPECT_EQ(collector.wait(), 0);

  // Put beside nfcapd's files, in the folder that is removed with the test.
  const fs::path output = stored.path() / "monitor.out";
  {
    std::ofstream file(output);
    for (const auto& line : seen) file << line << "\n";
  }
  // The script compares the flows the monitor printed with the records nfcapd stored.
  const auto checked = base::runProcess(
      "/usr/bin/python3",
      {std::string(VEK_SOURCE_DIR) + "/tools/sample/check_ipfix.py", "--monitor-run", stored.path().string(), output.string()},
      {.input = std::nullopt, .limit = 60s});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 0) << checked->out;
  // Status 0 alone could also mean that nothing was there to compare; the text fixes the number of
  // flows and records at 6.
  EXPECT_NE(checked->out.find("a live run: 6 flows, 6 IPFIX records, 0 differences"), std::string::npos)
      << checked->out;
}

TEST_F(MonitorSystemTest, AStoppedHelperInterruptsTheRelayAndAStartedOneServesAgain) {
  if (!open(false)) GTEST_SKIP() << skipped_;
  auto run = monitor({"--seconds", "30"});
  std::vector<std::string> seen;
  ASSERT_TRUE(waitForLine(*run, liveBroadcast, seen)) << ::testing::PrintToString(seen);
  // The helper is stopped while the monitor is connected, so the monitor has to notice by itself
  // and end with status 1, unlike the 0 of an interrupt or a time limit.
  EXPECT_EQ(lab_->stopHelper(), 0);
  EXPECT_TRUE(waitForLine(*run, "vek-ear-monitor: the relay ended: helper connection interrupted", seen))
      << ::testing::PrintToString(seen);
  EXPECT_EQ(run->wait(), 1);

  // The same lab and folders serve again, so the second monitor finds the new helper where the
  // first found the old one.
  ASSERT_TRUE(lab_->restartHelper());
  auto again = monitor({"--seconds", "1.5"});
  seen.clear();
  EXPECT_TRUE(waitForLine(*again, liveBroadcast, seen)) << ::testing::PrintToString(seen);
  // Reads until the output ends, here after 1.5 s, so that unread lines cannot hold the monitor up
  // before wait().
  while (again->readLine(10s)) {
  }
  EXPECT_EQ(again->wait(), 0);
}

TEST_F(MonitorSystemTest, ALostInterfaceEndsTheRunWithTheHelpersReadError) {
  if (!open(false)) GTEST_SKIP() << skipped_;
  auto run = monitor({"--seconds", "30"});
  std::vector<std::string> seen;
  ASSERT_TRUE(waitForLine(*run, liveBroadcast, seen)) << ::testing::PrintToString(seen);
  // The interface goes while the helper lives on. Its next read fails with errno 6, ENXIO on
  // Linux, and that reason must reach the monitor's message; TearDown still expects the helper to
  // end with 0.
  ASSERT_EQ(lab_->network().run(std::string("ip link del ") + PrivateNetwork::captureSide), 0);
  EXPECT_TRUE(waitForLine(*run, "vek-ear-monitor: the relay ended: read failed: readFailed(errno: 6)", seen))
      << ::testing::PrintToString(seen);
  EXPECT_EQ(run->wait(), 1);
}

TEST_F(MonitorSystemTest, AQuietStreamShowsStalledAfterTheInterval) {
  if (!open(false)) GTEST_SKIP() << skipped_;
  // No frame is sent in this test, so the count stays 0 and the stall shows after 2 s, well within
  // the 30 s of the run.
  auto run = monitor({"--seconds", "30", "--stall-seconds", "2"});
  std::vector<std::string> seen;
  EXPECT_TRUE(waitForLine(*run, "frames: 0 (dropped 0) \u00b7 delivered 0 \u00b7 STALLED \u2014 no new frames", seen))
      << ::testing::PrintToString(seen);
  // The first tick saw nothing yet, and no stall.
  ASSERT_GE(seen.size(), 2U);
  // A tick prints the status first and the counters second, so seen[1] is the counter line of the
  // first tick.
  EXPECT_EQ(seen[1].find("STALLED"), std::string::npos) << seen[1];
  run->kill(SIGINT);
  while (run->readLine(10s)) {
  }
  EXPECT_EQ(run->wait(), 0);
}

}  // namespace
}  // namespace vek::tools
