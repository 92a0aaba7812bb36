// ear_helper_relay: what the capture relay helper costs at its cap.
//
// The real helper in its lab (EarHelperLab): for a number of seconds 1024-byte
// frames the filter accepts are offered at twice the relay's byte cap, while a
// client process walks and decodes every buffer it is sent. Prints the helper's
// and the client's CPU as a share of one core (from the kernel's account of each
// process), what the client was delivered per second, and what the helper shed.
//
// usage: ear_helper_relay [--seconds S]   (root; HELPER and PROBE from the build)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"
#include "ear-helper/testing/ear_helper_lab.h"
#include "ear/relay/relay_governor.h"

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

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::stoi(argv[i + 1]);
  }
  auto lab = ear::testing::EarHelperLab::create({.helper = VEK_EAR_HELPER, .probe = VEK_EAR_RELAY_PROBE});
  if (!lab) {
    std::cout << "ear_helper_relay: skipped: " << lab.error() << "\n";
    return 0;
  }
  auto client = (*lab)->probe({}, {"--decode"});
  if (ear::testing::ask(*client, "start") != "start ok") {
    std::cerr << "ear_helper_relay: the relay did not start\n";
    return 1;
  }
  auto sender = platform::testing::FrameSender::open(platform::testing::PrivateNetwork::peerSide);
  if (!sender) {
    std::cerr << "ear_helper_relay: " << sender.error() << "\n";
    return 1;
  }

  // Twice the byte cap, sent every millisecond in a batch.
  constexpr std::size_t frameSize = 1024;
  const std::size_t perMillisecond = static_cast<std::size_t>(2 * ear::RelayGovernor::maxBytes / frameSize / 1000);
  const auto batch = (*lab)->frames(perMillisecond, frameSize);
  const double helperBefore = cpuSeconds((*lab)->helperPid());
  const double clientBefore = cpuSeconds(client->pid());
  const auto begin = Clock::now();
  std::uint64_t offered = 0;
  for (auto next = begin; Clock::now() - begin < std::chrono::seconds(seconds); next += 1ms) {
    std::this_thread::sleep_until(next);
    offered += sender->send(batch);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const double helperCPU = cpuSeconds((*lab)->helperPid()) - helperBefore;
  const double clientCPU = cpuSeconds(client->pid()) - clientBefore;

  ear::testing::Delivered delivered;
  std::istringstream counters(ear::testing::ask(*client, "counters", &delivered));
  std::string word;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  counters >> word >> received >> dropped;

  std::printf("offered %.2f MiB/s (%llu frames of %zu bytes in %.1f s)\n", static_cast<double>(offered * frameSize) / elapsed / 1048576.0,
              static_cast<unsigned long long>(offered), frameSize, elapsed);
  std::printf("delivered %.2f MiB/s, %.1f buffers/s, %llu frames; dropped or shed %llu of %llu received\n",
              static_cast<double>(delivered.bytes) / elapsed / 1048576.0, static_cast<double>(delivered.buffers) / elapsed,
              static_cast<unsigned long long>(delivered.records), static_cast<unsigned long long>(dropped),
              static_cast<unsigned long long>(received));
  std::printf("helper CPU %.1f %% of a core (goal: under 10 %%); client CPU %.1f %% of a core\n", 100 * helperCPU / elapsed,
              100 * clientCPU / elapsed);
  return (*lab)->stopHelper() == 0 ? 0 : 1;
}
