// capture_vs_tcpdump: how much the Linux capture device costs next to tcpdump.
//
// In a network namespace of its own, sends a fixed number of frames the capture
// filter accepts, at a fixed rate and many per system call, into one end of a veth
// pair, while one capturer listens on the other end: a BPFDevice on the Linux seam
// (`vek`, reading buffers with readRaw) or tcpdump writing to /dev/null with the same
// filter expression and cut (`tcpdump`). The capturer runs as a child process pinned
// to its own CPU; its CPU time comes from the kernel's account of the child.
//
// Prints one line of key=value pairs: frames sent and captured, frames lost (sent −
// captured), the kernel's drop counter, and CPU seconds per million frames.
//
// With `--traffic bulk-tcp` the peer end sits in a namespace of its own and sends one
// TCP transfer of about FRAMES full-size segments to port 502 as fast as it can, with
// the pair's offload on (its default): the kernel hands the capturers 64 KB packets.
// `frames` is then what the sender counted on the wire, `captured` what the capturer
// delivered (vek: wire frames, tcpdump: merged packets), and the CPU time is given per
// million of each.
//
// usage: capture_vs_tcpdump --capturer vek|tcpdump [--traffic frames|bulk-tcp]
//                           [--frames N] [--rate FPS] [--size BYTES] [--batch FRAMES]
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/number.h"
#include "ear/capture/bpf_device.h"
#include "ear/capture/bpf_program.h"
#include "ear/capture/bpf_record.h"
#include "ear/testing/frames.h"
#include "platform/linux/capture/linux_bpf_syscalls.h"
#include "platform/linux/network/testing/private_network.h"

namespace {

using vek::platform::testing::FrameSender;
using vek::platform::testing::PeerHost;
using vek::platform::testing::PrivateNetwork;

// A full-size segment's payload on a 1500-byte link with TCP timestamps.
constexpr std::size_t segmentPayload = 1448;
// How long the capturers get to take what is queued once a bulk transfer is over.
constexpr auto bulkDrainTime = std::chrono::milliseconds(1500);

struct Settings {
  std::string capturer;
  bool bulkTCP = false;
  std::uint64_t frames = 1'000'000;
  std::uint64_t rate = 200'000;
  std::size_t size = 64;
  std::size_t batch = 32;
};

struct Outcome {
  std::uint64_t captured = 0;
  std::uint64_t kernelDropped = 0;
  std::optional<std::uint64_t> buffers;  // reads that brought frames, where known
  double cpuSeconds = 0;
  std::string failure;
};


std::optional<Settings> parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i], value = argv[i + 1];
    if (key == "--capturer") {
      settings.capturer = value;
      continue;
    }
    if (key == "--traffic") {
      if (value != "frames" && value != "bulk-tcp") return std::nullopt;
      settings.bulkTCP = value == "bulk-tcp";
      continue;
    }
    const auto n = vek::base::number<std::uint64_t>(value);
    if (!n || *n == 0) return std::nullopt;
    if (key == "--frames") settings.frames = *n;
    else if (key == "--rate") settings.rate = *n;
    else if (key == "--size") settings.size = *n;
    else if (key == "--batch") settings.batch = *n;
    else return std::nullopt;
  }
  if (argc % 2 == 0 || (settings.capturer != "vek" && settings.capturer != "tcpdump")) return std::nullopt;
  if (settings.size < 64 || settings.size > 1514) return std::nullopt;
  return settings;
}

// The capturer gets the last CPU, the sender (and the kernel's receive path, which
// runs in the sender's system calls on a veth pair) the others.
void pin(bool capturer) {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 2) return;
  const auto cpus = static_cast<std::size_t>(online);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (capturer) {
    CPU_SET(cpus - 1, &set);
  } else {
    for (std::size_t cpu = 0; cpu + 1 < cpus; ++cpu) CPU_SET(cpu, &set);
  }
  (void)::sched_setaffinity(0, sizeof(set), &set);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The whole of what `fd` delivers until its writer closes it.
std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof(chunk))) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

// Reads `fd` up to and including the first line containing `marker`.
bool awaitLine(int fd, std::string_view marker, std::string& seen) {
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    seen.push_back(c);
    if (c == '\n' && seen.find(marker) != std::string::npos) return true;
  }
  return false;
}

volatile std::sig_atomic_t stopRequested = 0;

// The child that captures with a BPFDevice until it has every frame or is told to
// stop; reports "captured dropped" on `report`.
[[noreturn]] void captureWithDevice(const Settings& settings, int report) {
  pin(true);
  std::signal(SIGTERM, [](int) { stopRequested = 1; });
  vek::ear::BPFDevice device(std::make_shared<vek::platform::LinuxBPFSyscalls>());
  if (const auto set = device.setup(PrivateNetwork::captureSide); !set) {
    const std::string text = "setup failed: " + set.error().text() + "\n";
    (void)!::write(report, text.data(), text.size());
    ::_exit(1);
  }
  (void)!::write(report, "ready\n", 6);
  std::uint64_t captured = 0, buffers = 0;
  // A bulk transfer's frame count is known only once it is over: the parent stops it.
  const std::uint64_t target = settings.bulkTCP ? UINT64_MAX : settings.frames;
  while (stopRequested == 0 && captured < target) {
    const auto buffer = device.readRaw();
    if (!buffer) break;
    if (!buffer->empty()) ++buffers;
    (void)vek::ear::BPFRecordWalker::visit(*buffer, std::nullopt, [&](const vek::ear::BPFRecordView&) { ++captured; });
  }
  const auto stats = device.stats();
  const std::string text =
      std::to_string(captured) + " " + std::to_string(stats ? stats->dropped : 0) + " " + std::to_string(buffers) + "\n";
  (void)!::write(report, text.data(), text.size());
  ::_exit(0);
}

// Sends the frames at the set rate; the seconds it took.
double blast(const Settings& settings, FrameSender& sender) {
  using namespace vek::ear::testing;
  const Bytes frame = Frame()
                          .ethernet(macB, macA, 0x0800)
                          .ipv4()
                          .tcp({.dstPort = 502, .flags = 0x18})
                          .payload(settings.size - 54, 0x5A)
                          .bytes();
  const std::vector<Bytes> batch(settings.batch, frame);
  const auto interval = std::chrono::nanoseconds(1'000'000'000ULL * settings.batch / settings.rate);
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < settings.frames;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(settings.batch, settings.frames - sent));
    sent += sender.send(std::span(batch).first(count));
    next.tv_nsec += interval.count();
    while (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the traffic source did: how long it took and how many frames went on the wire.
struct Traffic {
  double seconds = 0;
  std::uint64_t frames = 0;
  std::string failure;
};

// Sends the settings' traffic: a blast of frames, or one bulk TCP transfer from the
// peer's namespace, after which the capturer gets time to drain what is queued.
Traffic sendTraffic(const Settings& settings, FrameSender& sender, const PeerHost* host) {
  if (!settings.bulkTCP) return {.seconds = blast(settings, sender), .frames = settings.frames};
  const auto start = std::chrono::steady_clock::now();
  const auto sent = host->sendTCP(false, 502, settings.frames * segmentPayload);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!sent) return {.failure = sent.error()};
  std::this_thread::sleep_for(bulkDrainTime);
  return {.seconds = seconds, .frames = sent->segments};
}

// Waits a while for the capturer to end on its own (not at all for a bulk transfer,
// whose end it cannot know), then tells it to stop.
rusage reap(pid_t child, int stopSignal, int& status, bool wait = true) {
  rusage usage{};
  for (int waited = 0; wait && waited < 50; ++waited) {
    if (::wait4(child, &status, WNOHANG, &usage) == child) return usage;
    ::usleep(100'000);
  }
  ::kill(child, stopSignal);
  ::wait4(child, &status, 0, &usage);
  return usage;
}

Outcome runDevice(const Settings& settings, FrameSender& sender, const PeerHost* host, Traffic& traffic) {
  Outcome outcome;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {.failure = "pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    captureWithDevice(settings, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  std::string seen;
  if (!awaitLine(pipeFds[0], "ready", seen)) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return {.failure = seen};
  }
  traffic = sendTraffic(settings, sender, host);
  int status = 0;
  const rusage usage = reap(child, SIGTERM, status, !settings.bulkTCP);
  const std::string report = drain(pipeFds[0]);
  ::close(pipeFds[0]);
  if (!traffic.failure.empty()) return {.failure = traffic.failure};
  unsigned long long captured = 0, dropped = 0, buffers = 0;
  if (std::sscanf(report.c_str(), "%llu %llu %llu", &captured, &dropped, &buffers) != 3) {
    return {.failure = "no report: " + report};
  }
  outcome.buffers = buffers;
  outcome.captured = captured;
  outcome.kernelDropped = dropped;
  outcome.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return outcome;
}

Outcome runTcpdump(const Settings& settings, FrameSender& sender, const PeerHost* host, Traffic& traffic) {
  Outcome outcome;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {.failure = "pipe"};
  const std::string count = std::to_string(settings.bulkTCP ? INT32_MAX : settings.frames);
  const std::string snap = std::to_string(vek::ear::BPFProgram::snapLength);
  const std::string expression(vek::ear::BPFProgram::expression);
  const pid_t child = ::fork();
  if (child == 0) {
    pin(true);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execlp("tcpdump", "tcpdump", "-i", PrivateNetwork::captureSide, "-n", "-s", snap.c_str(), "-c", count.c_str(),
             "-w", "/dev/null", expression.c_str(), static_cast<char*>(nullptr));
    std::perror("tcpdump");
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string seen;
  if (!awaitLine(pipeFds[0], "listening on", seen)) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return {.failure = "tcpdump did not start: " + seen};
  }
  traffic = sendTraffic(settings, sender, host);
  int status = 0;
  const rusage usage = reap(child, SIGINT, status, !settings.bulkTCP);
  const std::string report = drain(pipeFds[0]);
  ::close(pipeFds[0]);
  if (!traffic.failure.empty()) return {.failure = traffic.failure};
  std::smatch match;
  if (std::regex_search(report, match, std::regex(R"((\d+) packets? captured)"))) {
    outcome.captured = std::stoull(match[1]);
  } else {
    return {.failure = "no tcpdump summary: " + report};
  }
  if (std::regex_search(report, match, std::regex(R"((\d+) packets? dropped by kernel)"))) {
    outcome.kernelDropped = std::stoull(match[1]);
  }
  outcome.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const auto settings = parse(argc, argv);
  if (!settings) {
    std::cerr << "usage: capture_vs_tcpdump --capturer vek|tcpdump [--traffic frames|bulk-tcp] [--frames N]"
                 " [--rate FPS] [--size 64..1514] [--batch FRAMES]\n";
    return 2;
  }
  auto network = PrivateNetwork::create();
  if (!network) {
    std::cerr << "capture_vs_tcpdump: " << network.error() << "\n";
    return 77;
  }
  auto sender = FrameSender::open(PrivateNetwork::peerSide);
  if (!sender) {
    std::cerr << "capture_vs_tcpdump: " << sender.error() << "\n";
    return 1;
  }
  std::unique_ptr<PeerHost> host;
  if (settings->bulkTCP) {
    auto made = PeerHost::create(**network);
    if (!made) {
      std::cerr << "capture_vs_tcpdump: " << made.error() << "\n";
      return 1;
    }
    host = std::move(*made);
  }
  pin(false);
  Traffic traffic;
  const Outcome outcome = settings->capturer == "vek" ? runDevice(*settings, *sender, host.get(), traffic)
                                                      : runTcpdump(*settings, *sender, host.get(), traffic);
  if (!outcome.failure.empty()) {
    std::cerr << "capture_vs_tcpdump: " << outcome.failure << "\n";
    return 1;
  }
  const double perMillion = outcome.cpuSeconds * 1e6 / static_cast<double>(traffic.frames);
  const double perMillionCaptured =
      outcome.captured == 0 ? 0 : outcome.cpuSeconds * 1e6 / static_cast<double>(outcome.captured);
  std::printf(
      "capturer=%s traffic=%s size=%zu frames=%llu rate=%llu achieved_rate=%.0f captured=%llu lost=%lld "
      "kernel_dropped=%llu buffers=%s cpu_s=%.3f cpu_s_per_mframe=%.3f cpu_s_per_mcaptured=%.3f\n",
      settings->capturer.c_str(), settings->bulkTCP ? "bulk-tcp" : "frames", settings->bulkTCP ? 1514 : settings->size,
      static_cast<unsigned long long>(traffic.frames), static_cast<unsigned long long>(settings->rate),
      static_cast<double>(traffic.frames) / traffic.seconds, static_cast<unsigned long long>(outcome.captured),
      static_cast<long long>(traffic.frames) - static_cast<long long>(outcome.captured),
      static_cast<unsigned long long>(outcome.kernelDropped),
      outcome.buffers ? std::to_string(*outcome.buffers).c_str() : "-", outcome.cpuSeconds, perMillion,
      perMillionCaptured);
  return 0;
}
