// The channel's cost: the round trip of a small request, and the throughput of
// one-way 256 KiB messages (a full capture buffer), each beside a bare socketpair
// moving the same bytes between two threads: the floor no framing can beat.
//
// Both ends check their peer as in production: the code requirement once, the
// executable on every message (the code facts themselves come from a substitute,
// which only spares the one-time registry read). channelRoundTripHardened has the
// production verifier over a registry that lists this program as hardened code,
// so every message also pays the hardened check (status, auxiliary vector and
// memory map read and judged). Runs as root, like the helpers:
//   build/release/bench/channel_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"
#include "channel/connection.h"
#include "channel/linux_peer_verifier.h"
#include "channel/listener.h"
#include "channel/testing/echo_service.h"
#include "platform/linux/processes/testing/registry_verifier.h"

namespace {

using namespace vek::channel;

constexpr std::size_t bufferBytes = 256 * 1024;
constexpr std::string_view requirement = "anchor apple generic and identifier \"com.vek.app\"";

std::shared_ptr<PeerVerifier> substituteVerifier() {
  return std::make_shared<LinuxPeerVerifier>([](std::int32_t) {
    return vek::base::CodeFacts{.anchor = vek::base::CodeAnchor::appleGeneric, .identifier = "com.vek.app"};
  });
}

// The production verifier with this very program registered as hardened code.
std::shared_ptr<PeerVerifier> hardenedVerifier() {
  const vek::platform::testing::Registered self{std::filesystem::canonical("/proc/self/exe"), "com.vek.app", "VEKTEAM000", true};
  return vek::platform::testing::registryVerifier(vek::platform::testing::registryListing(std::span(&self, 1)));
}

// A service and a connected caller in this process, each side checking the other.
class Pair {
 public:
  // Sets `problem` when there can be none (the runtime folder must be root's).
  explicit Pair(std::string& problem, std::shared_ptr<PeerVerifier> verifier = substituteVerifier()) {
    auto listener = Listener::withServiceName(
        "com.vek.bench", ListenerOptions{.runtimeDirectory = directory_.path(), .verifier = verifier, .activation = {}});
    if (!listener) {
      problem = "needs root: " + listener.error();
      return;
    }
    listener_ = std::move(*listener);
    delegate_->service = service;
    listener_->setDelegate(delegate_);
    listener_->resume();
    connection = Connection::withServiceName("com.vek.bench", ConnectionOptions{.runtimeDirectory = directory_.path(), .verifier = verifier});
    connection->setRemoteObjectInterface(testing::echoInterface());
    connection->setCodeSigningRequirement(std::string(requirement));
    connection->resume();
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    if (connection) connection->invalidate();
    if (listener_) listener_->invalidate();
  }

  std::shared_ptr<testing::EchoService> service = std::make_shared<testing::EchoService>();
  std::shared_ptr<Connection> connection;

 private:
  struct Delegate final : ListenerDelegate {
    std::shared_ptr<testing::EchoService> service;
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& c) override {
      c->setCodeSigningRequirement(std::string(requirement));
      c->setExportedInterface(testing::echoInterface());
      c->setExportedObject(service);
      c->resume();
      return true;
    }
  };
  vek::base::testing::TempFolder directory_{"vek-channel-bench"};
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
  std::unique_ptr<Listener> listener_;
};

// A pair for `state`; none, and the benchmark skipped, when there can be none.
std::unique_ptr<Pair> pairFor(benchmark::State& state, std::shared_ptr<PeerVerifier> verifier = substituteVerifier()) {
  std::string problem;
  auto pair = std::make_unique<Pair>(problem, std::move(verifier));
  if (problem.empty()) return pair;
  state.SkipWithError(problem.c_str());
  return nullptr;
}

// Round trips on `pair` until the state says stop; `spin` as below.
void roundTrips(benchmark::State& state, Pair& pair, bool spin) {
  const RemoteProxy proxy = pair.connection->remoteObjectProxyWithErrorHandler([](const ChannelError&) { std::abort(); });
  std::atomic<std::uint64_t> answered{0};
  std::uint64_t sent = 0;
  for (auto _ : state) {
    proxy.send(std::string(testing::echoSelector), {std::string("ping")}, [&](std::vector<Value>) {
      answered.fetch_add(1);
      answered.notify_one();
    });
    ++sent;
    // The reply arrives on the connection's thread. With spin:1 this thread spins
    // a while before it sleeps, which leaves the channel's own two crossings;
    // with spin:0 it sleeps at once and pays a third wake-up, as an application
    // thread waiting on a condition would.
    for (int spins = 0; spin && answered.load() != sent && spins < 20000; ++spins) {
      __builtin_ia32_pause();
    }
    for (std::uint64_t seen = answered.load(); seen != sent; seen = answered.load()) answered.wait(seen);
  }
}

void channelRoundTrip(benchmark::State& state) {
  const auto pair = pairFor(state);
  if (pair) roundTrips(state, *pair, state.range(0) != 0);
}
BENCHMARK(channelRoundTrip)->ArgName("spin")->Arg(0)->Arg(1)->UseRealTime();

// The same with spin:1, each end checking the other as hardened code on every message.
void channelRoundTripHardened(benchmark::State& state) {
  const auto pair = pairFor(state, hardenedVerifier());
  if (pair) roundTrips(state, *pair, true);
}
BENCHMARK(channelRoundTripHardened)->UseRealTime();

void socketpairRoundTrip(benchmark::State& state) {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) std::abort();
  std::thread echo([fd = ends[1]] {
    std::array<char, 32> message{};
    while (::read(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size())) {
      if (::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) return;
    }
  });
  std::array<char, 32> message{};
  for (auto _ : state) {
    if (::write(ends[0], message.data(), message.size()) != static_cast<ssize_t>(message.size())) std::abort();
    if (::read(ends[0], message.data(), message.size()) != static_cast<ssize_t>(message.size())) std::abort();
  }
  ::shutdown(ends[0], SHUT_RDWR);
  echo.join();
  ::close(ends[0]);
  ::close(ends[1]);
}
BENCHMARK(socketpairRoundTrip)->UseRealTime();

// The floor of any channel whose threads wait on epoll, as this one's do: the same
// two crossings as channelRoundTrip with spin:1 (a spinning caller, the request
// read on one thread, the reply on another, each woken by epoll), with no framing
// and no check at all.
void epollRoundTrip(benchmark::State& state) {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) std::abort();
  std::atomic<std::uint64_t> answered{0};
  // Reads 32-byte messages from `fd` as epoll says they come; `then` for each.
  auto reader = [](int fd, auto then) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watched{};
    watched.events = EPOLLIN;
    if (epoll < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watched) != 0) std::abort();
    std::array<char, 32> message{};
    while (true) {
      epoll_event event{};
      if (::epoll_wait(epoll, &event, 1, -1) != 1) continue;
      if (::read(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) break;
      then(message);
    }
    ::close(epoll);
  };
  std::thread service(reader, ends[1], [fd = ends[1]](std::array<char, 32>& message) {
    if (::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) std::abort();
  });
  std::thread caller(reader, ends[0], [&](std::array<char, 32>&) { answered.fetch_add(1); });
  const std::array<char, 32> message{};
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (::write(ends[0], message.data(), message.size()) != static_cast<ssize_t>(message.size())) std::abort();
    ++sent;
    while (answered.load() != sent) __builtin_ia32_pause();
  }
  ::shutdown(ends[0], SHUT_RDWR);
  ::shutdown(ends[1], SHUT_RDWR);
  service.join();
  caller.join();
  ::close(ends[0]);
  ::close(ends[1]);
}
BENCHMARK(epollRoundTrip)->UseRealTime();

void channelOneWay256KiB(benchmark::State& state) {
  const auto pair = pairFor(state);
  if (!pair) return;
  const RemoteProxy proxy = pair->connection->remoteObjectProxyWithErrorHandler([](const ChannelError&) { std::abort(); });
  // As the relay's pump does: a buffer in memory of its own, handed over. Making
  // the buffers is not the channel's work, so it happens outside the timing.
  const Bytes pattern(bufferBytes, 0x5A);
  std::vector<Bytes> ready;
  std::int64_t sent = 0;
  for (auto _ : state) {
    if (ready.empty()) {
      state.PauseTiming();
      ready.assign(64, pattern);
      state.ResumeTiming();
    }
    proxy.send(std::string(testing::deliverSelector), {std::move(ready.back())});
    ready.pop_back();
    sent += static_cast<std::int64_t>(bufferBytes);
  }
  while (pair->service->deliveredBytes() != sent) std::this_thread::yield();
  state.SetBytesProcessed(sent);
}
BENCHMARK(channelOneWay256KiB)->UseRealTime();

void socketpairOneWay256KiB(benchmark::State& state) {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) std::abort();
  std::atomic<std::int64_t> received{0};
  std::thread reader([fd = ends[1], &received] {
    std::vector<std::uint8_t> buffer(bufferBytes);
    std::size_t have = 0;
    while (true) {
      const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      if (have == buffer.size()) {
        received += static_cast<std::int64_t>(have);
        have = 0;
      }
    }
  });
  const std::vector<std::uint8_t> buffer(bufferBytes, 0x5A);
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (std::size_t done = 0; done < buffer.size();) {
      const ssize_t n = ::write(ends[0], buffer.data() + done, buffer.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    sent += static_cast<std::int64_t>(bufferBytes);
  }
  while (received.load() != sent) std::this_thread::yield();
  state.SetBytesProcessed(sent);
  ::shutdown(ends[0], SHUT_RDWR);
  reader.join();
  ::close(ends[0]);
  ::close(ends[1]);
}
BENCHMARK(socketpairOneWay256KiB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As a long-running process that moves 256 KiB buffers should set it up: freed
  // buffers stay with the allocator for the next one instead of going back to the
  // kernel, which would fault every page in again (a few microseconds a page on
  // a virtual machine, a multiple of the copy itself). VEK_BENCH_DEFAULT_MALLOC=1
  // measures without it.
  if (std::getenv("VEK_BENCH_DEFAULT_MALLOC") == nullptr) {
    (void)mallopt(M_MMAP_THRESHOLD, 64 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
