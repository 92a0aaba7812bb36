// ear_helper_relay: what the capture relay helper and its clients cost at its cap.
//
// The real helper in its lab (EarHelperLab): for a number of seconds 1024-byte
// frames the filter accepts, of a few hundred TCP flows, are offered at twice the
// relay's byte cap to one client at a time: the probe walking and decoding every
// buffer, vek-ear-monitor, and vek-ear-monitor metering the flows and exporting
// them as IPFIX to a UDP socket on the lab's loopback (each flow every second).
// Prints one row per client: the helper's and the client's CPU as a share of one
// core (from the kernel's account of each process), the frames the client took
// per second, and the client's CPU per frame.
//
// usage: ear_helper_relay [--seconds S]   (root; HELPER, PROBE and MONITOR from the build)
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/temp_folder.h"
#include "ear-helper/testing/ear_helper_lab.h"
#include "ear/relay/relay_governor.h"
#include "ear/testing/frames.h"
#include "tools/flow_export/testing/ipfix_receiver.h"

namespace {

using namespace vek;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// User and system CPU seconds a process has used so far.
double cpuSeconds(pid_t pid) {
  const std::string text = base::testing::contents("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which may hold spaces, close with ")".
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Row {
  std::string client;
  double helperCPU = 0;  // seconds
  double clientCPU = 0;  // seconds
  std::uint64_t frames = 0;
  double seconds = 0;
};

// Offers `batches` in turn, one every millisecond, for `seconds`; the helper's and
// `client`'s CPU seconds meanwhile.
Row offer(ear::testing::EarHelperLab& lab, platform::testing::FrameSender& sender,
          const std::vector<std::vector<ear::testing::Bytes>>& batches, pid_t client, int seconds) {
  Row row;
  const double helperBefore = cpuSeconds(lab.helperPid());
  const double clientBefore = cpuSeconds(client);
  const auto begin = Clock::now();
  std::size_t next = 0;
  for (auto at = begin; Clock::now() - begin < std::chrono::seconds(seconds); at += 1ms) {
    std::this_thread::sleep_until(at);
    (void)sender.send(batches[next++ % batches.size()]);
  }
  row.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  row.helperCPU = cpuSeconds(lab.helperPid()) - helperBefore;
  row.clientCPU = cpuSeconds(client) - clientBefore;
  return row;
}

// The monitor as a client, its frames from the summary it prints at Ctrl-C; none
// when it did not go live or gave no summary.
std::optional<Row> monitorRow(ear::testing::EarHelperLab& lab, platform::testing::FrameSender& sender,
                              const std::vector<std::vector<ear::testing::Bytes>>& batches, int seconds,
                              const std::string& name, const std::vector<std::string>& extra) {
  auto system = lab.approvedSystemRoot(std::string(VEK_SOURCE_DIR) + "/packaging/systemd");
  if (!system) {
    std::cerr << "ear_helper_relay: " << system.error() << "\n";
    return std::nullopt;
  }
  std::vector<std::string> arguments = {"--runtime-dir", lab.runtimeFolder().string(), "--registry",
                                        lab.registry().string(), "--system-root", system->string(), "--json"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  base::testing::ChildProcess monitor(VEK_MONITOR_TOOL, arguments);
  bool live = false;
  while (const auto line = monitor.readLine(10s)) {
    if ((live = line->find("\"status\":\"EAR: LIVE") != std::string::npos)) break;
  }
  if (!live) return std::nullopt;
  // Its tick lines are drained meanwhile, so a full pipe never holds it up.
  std::optional<base::JSON> summary;
  std::thread reader([&monitor, &summary] {
    while (const auto line = monitor.readLine(30s)) {
      if (line->find("\"summary\"") != std::string::npos) summary = base::JSON::parse(*line, nullptr, false);
    }
  });
  Row row = offer(lab, sender, batches, monitor.pid(), seconds);
  monitor.kill(SIGINT);
  reader.join();
  (void)monitor.wait();
  if (!summary || !summary->contains("summary")) return std::nullopt;
  row.client = name;
  row.frames = (*summary)["summary"]["taken"].get<std::uint64_t>();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::stoi(argv[i + 1]);
  }
  auto lab = ear::testing::EarHelperLab::create(
      {.helper = VEK_EAR_HELPER, .probe = VEK_EAR_RELAY_PROBE, .apps = {VEK_MONITOR_TOOL}});
  if (!lab) {
    std::cout << "ear_helper_relay: skipped: " << lab.error() << "\n";
    return 0;
  }
  auto sender = platform::testing::FrameSender::open(platform::testing::PrivateNetwork::peerSide);
  if (!sender || (*lab)->network().run("ip link set lo up") != 0) {
    std::cerr << "ear_helper_relay: cannot send frames or reach the lab's loopback\n";
    return 1;
  }

  // Twice the byte cap, sent every millisecond in a batch; 64 batches of their own
  // ports, so that a metering client keeps a few hundred flows.
  constexpr std::size_t frameSize = 1024;
  const std::size_t perMillisecond = static_cast<std::size_t>(2 * ear::RelayGovernor::maxBytes / frameSize / 1000);
  const std::uint64_t self = (*lab)->network().mac(platform::testing::PrivateNetwork::captureSide);
  const std::uint64_t peer = (*lab)->network().mac(platform::testing::PrivateNetwork::peerSide);
  std::vector<std::vector<ear::testing::Bytes>> batches(64);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    for (std::size_t i = 0; i < perMillisecond; ++i) {
      const auto port = static_cast<std::uint16_t>(40000 + b * perMillisecond + i);
      batches[b].push_back(
          ear::testing::Frame().ethernet(self, peer, 0x0800).ipv4().tcp({.srcPort = port}).payload(frameSize - 54).bytes());
    }
  }

  std::vector<Row> rows;
  {
    auto client = (*lab)->probe({}, {"--decode"});
    if (ear::testing::ask(*client, "start") != "start ok") {
      std::cerr << "ear_helper_relay: the relay did not start\n";
      return 1;
    }
    Row row = offer(**lab, *sender, batches, client->pid(), seconds);
    ear::testing::Delivered delivered;
    (void)ear::testing::ask(*client, "counters", &delivered);
    (void)ear::testing::ask(*client, "stop", &delivered);
    row.client = "probe, decoding";
    row.frames = delivered.records;
    rows.push_back(row);
  }
  const tools::testing::IPFIXReceiver collector;
  const std::vector<std::pair<std::string, std::vector<std::string>>> monitors = {
      {"vek-ear-monitor", {}},
      {"vek-ear-monitor --ipfix", {"--ipfix", collector.address(), "--active-timeout", "1"}}};
  for (const auto& [name, extra] : monitors) {
    const auto row = monitorRow(**lab, *sender, batches, seconds, name, extra);
    if (!row) {
      std::cerr << "ear_helper_relay: " << name << " gave no summary\n";
      return 1;
    }
    rows.push_back(*row);
  }

  std::printf("%zu frames of %zu bytes offered every ms (twice the relay's cap), %d s per client\n", perMillisecond,
              frameSize, seconds);
  std::printf("%-26s %12s %12s %12s %16s\n", "client", "helper CPU", "client CPU", "frames/s", "client us/frame");
  for (const auto& row : rows) {
    std::printf("%-26s %10.1f %% %10.1f %% %12.0f %16.2f\n", row.client.c_str(), 100 * row.helperCPU / row.seconds,
                100 * row.clientCPU / row.seconds, static_cast<double>(row.frames) / row.seconds,
                row.frames ? 1e6 * row.clientCPU / static_cast<double>(row.frames) : 0.0);
  }
  return (*lab)->stopHelper() == 0 ? 0 : 1;
}
