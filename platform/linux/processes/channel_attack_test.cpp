// The channel under attack by an unprivileged local user (nobody), against a real
// service in this process that serves only the registered program
// (vek-channel-peer) out of a registry of tens of thousands of entries: the
// attacks run as processes of their own, and throughout each one a registered
// client of another user keeps asking for echoes. The figures each test measures
// (echo latency, the service's threads, descriptors and memory) are printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "base/testing/thread_limit.h"
#include "channel/listener.h"
#include "channel/testing/echo_service.h"
#include "channel/testing/fake_verifier.h"
#include "platform/linux/processes/testing/registry_verifier.h"
#include "channel/testing/test_support.h"
#include "platform/linux/processes/code_identity_registry.h"

namespace vek::channel {
namespace {

using base::testing::ChildProcess;
using namespace std::chrono_literals;

constexpr std::string_view serviceName = "com.vek.channel.attack-test";
constexpr int answered = 0;
constexpr int closedUnanswered = 3;
constexpr int nobody = 65534;
// About 7 MB of registry, as a real one may hold; a sanitizer build, many times
// slower at reading it, gets a smaller one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int registryPadding = 2'000;
#else
constexpr int registryPadding = 38'000;
#endif

// A registry listing `registered` among `padding` entries of other code.
std::string largeRegistry(const std::filesystem::path& registered, int padding) {
  std::string listing = platform::testing::registryListing(std::span(&registered, 1));
  std::string others;
  others.reserve(static_cast<std::size_t>(padding) * 200);
  const base::CodeFacts facts{.anchor = base::CodeAnchor::appleGeneric, .identifier = "com.example.other", .team = "OTHERTEAM0"};
  for (int i = 0; i < padding; ++i) {
    others.append(platform::CodeIdentityRegistry::entry(base::VEKSHA256::hash(std::to_string(i)), facts)).append(",");
  }
  const auto open = listing.find('[');
  listing.insert(open + 1, others);
  return listing;
}

// What this process holds now: the service's share is what grows under attack.
struct Usage {
  long threads = 0;
  long descriptors = 0;
  long residentKiB = 0;
};

Usage usage() {
  Usage now;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) now.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) now.residentKiB = std::stol(line.substr(6));
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++now.descriptors;
  }
  return now;
}

class Delegate final : public ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
    connection->setCodeSigningRequirement(platform::testing::registeredRequirement());
    connection->setExportedInterface(testing::echoInterface());
    connection->setExportedObject(service);
    connection->resume();
    return true;
  }
  std::shared_ptr<testing::EchoService> service = std::make_shared<testing::EchoService>();
};

class ChannelAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root-owned runtime folder and a user to attack as";
    // The attacker must reach the socket and run the stranger.
    ::chmod(directory_.path().c_str(), 0755);
    stranger_ = directory_.path() / "stranger";
    std::filesystem::copy_file(peer_, stranger_);
    std::ofstream(stranger_, std::ios::binary | std::ios::app).put('\0');
    ::chmod(stranger_.c_str(), 0755);

    auto made = Listener::withServiceName(
        std::string(serviceName),
        ListenerOptions{.runtimeDirectory = directory_.path(),
                        .verifier = platform::testing::registryVerifier(largeRegistry(peer_, registryPadding)),
                        .activation = {},
                        // Time enough for a check in a slow build: the limit has a test of its own.
                        .checkTimeout = 60s,
                        .onRefused = [refusals = refusals_, mutex = refusalsMutex_](const PeerIdentity&, const std::string& reason) {
                          const std::lock_guard lock(*mutex);
                          ++(*refusals)[reason.substr(0, reason.find(" (and"))];
                        }});
    ASSERT_TRUE(made) << made.error();
    listener_ = std::move(*made);
    listener_->setDelegate(delegate_);
    listener_->resume();
  }
  void TearDown() override {
    if (listener_) listener_->invalidate();
  }

  std::vector<std::string> at(std::vector<std::string> more) const {
    std::vector<std::string> args = {more.front(), directory_.path().string(), std::string(serviceName)};
    args.insert(args.end(), more.begin() + 1, more.end());
    return args;
  }
  // `program` with `arguments`, run as nobody.
  static ChildProcess asNobody(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody), "--clear-groups",
                                    "--", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return ChildProcess("/usr/bin/setpriv", all);
  }
  int refusals(const std::string& reason) {
    const std::lock_guard lock(*refusalsMutex_);
    return (*refusals_)[reason];
  }

  // A registered client of root, asking for `count` echoes on its one connection;
  // every one must be answered. Returns the slowest, in microseconds.
  static long echoes(ChildProcess& client, int count) {
    long slowest = 0;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(client.send("ping\n"));
      const auto line = client.readLine(30s);
      EXPECT_TRUE(line && line->starts_with("ok ")) << (line ? *line : "no answer");
      if (!line || !line->starts_with("ok ")) return -1;
      slowest = std::max(slowest, std::stol(line->substr(3)));
    }
    return slowest;
  }

  const std::string peer_ = VEK_CHANNEL_PEER;
  base::testing::TempFolder directory_{"vek-channel"};
  std::filesystem::path stranger_;
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
  std::shared_ptr<std::map<std::string, int>> refusals_ = std::make_shared<std::map<std::string, int>>();
  std::shared_ptr<std::mutex> refusalsMutex_ = std::make_shared<std::mutex>();
  std::unique_ptr<Listener> listener_;
};

// Connect, write, then execute the registered program: the bytes were written by
// code that would have been refused, so they must never be served, however the
// exec and the check fall.
TEST_F(ChannelAttackTest, BytesWrittenBeforeTheGreetingAreNeverServed) {
  constexpr int attempts = 50;
  for (int i = 0; i < attempts; ++i) {
    SCOPED_TRACE(i);
    ChildProcess attacker = asNobody(stranger_, at({"early", peer_}));
    EXPECT_EQ(attacker.wait(), closedUnanswered);
  }
  EXPECT_EQ(delegate_->service->received(), 0);
  // Those that had become the registered program by the time they were checked
  // would have won without the greeting.
  std::printf("exec race: %d of %d attempts were the registered program when checked; none served\n",
              refusals("caller sent data before the greeting"), attempts);
}

// Inside its own user namespace a process may name another as the writer of its
// bytes; the service serves only callers of its own user namespace.
TEST_F(ChannelAttackTest, AWriterForgedInAnotherUserNamespaceIsRefused) {
  ChildProcess probe = asNobody("/usr/bin/unshare", {"-Urpf", "--kill-child", "/bin/true"});
  if (probe.wait() != 0) GTEST_SKIP() << "an unprivileged user cannot make a user namespace here";
  ChildProcess attacker = asNobody("/usr/bin/unshare", {"-Urpf", "--kill-child", stranger_.string(), "forge",
                                                         directory_.path().string(), std::string(serviceName), peer_});
  EXPECT_EQ(attacker.wait(), closedUnanswered);
  EXPECT_EQ(delegate_->service->received(), 0);
  EXPECT_GE(refusals("caller in another user namespace"), 1);
}

// Floods from one user: silent unregistered callers, idle registered ones (the
// registered program run by the attacker), and registered ones that announce a
// 4 MiB frame and send no more. None may lock out a registered client of another
// user, and the service's threads, descriptors and memory stay bounded.
TEST_F(ChannelAttackTest, FloodsFromOneUserLockNoOneElseOutAndStayBounded) {
  ChildProcess client(peer_, at({"echo-loop"}));
  ASSERT_GE(echoes(client, 3), 0);  // connected, checked and served before the floods
  const Usage before = usage();
  struct Flood {
    const char* name;
    std::string program;
    int count;
    const char* mode;
    int mostGreeted;
  };
  const Flood floods[] = {
      {"300 silent unregistered callers", stranger_.string(), 300, "silent", 0},
      {"256 idle registered callers", peer_, 256, "idle", 32},
      {"64 registered callers announcing 4 MiB", peer_, 64, "header", 32},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    const std::int64_t handled = delegate_->service->received();
    const auto start = std::chrono::steady_clock::now();
    ChildProcess flooder = asNobody(f.program, at({"flood", std::to_string(f.count), f.mode}));
    // The client asks while the flood arrives and while it is held.
    const long during = echoes(client, 20);
    const auto opened = flooder.readLine(300s);
    ASSERT_TRUE(opened) << "the flood never finished connecting";
    const long held = echoes(client, 20);
    // A new connection of the registered client is checked and served as well.
    ChildProcess fresh(peer_, at({"call", "fresh"}));
    EXPECT_EQ(fresh.readLine(), "fresh");
    EXPECT_EQ(fresh.wait(), answered);
    const Usage under = usage();
    flooder.closeInput();
    EXPECT_EQ(flooder.wait(), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    int greeted = 0;
    std::sscanf(opened->c_str(), "opened %*d greeted %d", &greeted);
    EXPECT_LE(greeted, f.mostGreeted) << *opened;
    EXPECT_EQ(delegate_->service->received(), handled + 41) << "only the registered client's echoes were served";
    EXPECT_EQ(under.threads, before.threads) << "no thread made for a caller";
    EXPECT_LE(under.descriptors, before.descriptors + 4 * 256);
    EXPECT_LE(under.residentKiB, before.residentKiB + 256 * 1024);
    EXPECT_GE(during, 0);
    EXPECT_GE(held, 0);
    EXPECT_LT(std::max(during, held), 2'000'000) << "microseconds";
    std::printf("%s: %s; slowest echo %ld us during the flood, %ld us while held; service holds +%ld threads, "
                "+%ld descriptors, +%ld KiB; %lld ms in all\n",
                f.name, opened->c_str(), during, held, under.threads - before.threads, under.descriptors - before.descriptors,
                under.residentKiB - before.residentKiB, static_cast<long long>(took.count()));
  }
  client.closeInput();
  EXPECT_EQ(client.wait(), 0);
}

// With no thread to be had, the service goes on serving on the threads it has, and
// a client that cannot make its own thread hears so instead of aborting.
TEST_F(ChannelAttackTest, NoThreadToBeHadAbortsNothing) {
  ChildProcess client(peer_, at({"echo-loop"}));
  ASSERT_GE(echoes(client, 3), 0);
  const Usage before = usage();
  // This process and its threads, and not one more.
  auto limit = base::testing::ThreadLimit::impose();
  if (!limit) GTEST_SKIP() << limit.error();

  ChildProcess flooder = asNobody(stranger_, at({"flood", "100", "silent"}));
  const bool flooderStarted = flooder.valid();
  const long slowest = echoes(client, 20);
  auto inProcess = Connection::withServiceName(std::string(serviceName),
                                               ConnectionOptions{.runtimeDirectory = directory_.path(),
                                                                 .verifier = std::make_shared<testing::FakeVerifier>()});
  inProcess->setRemoteObjectInterface(testing::echoInterface());
  inProcess->resume();
  testing::Outcome outcome;
  testing::request(inProcess, testing::echoSelector, {std::string("no thread")}, outcome);

  limit->reset();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, ChannelErrorCode::unreachable) << outcome.error->description;
  EXPECT_GE(slowest, 0);
  EXPECT_EQ(usage().threads, before.threads);
  std::printf("under a process limit: slowest echo %ld us; a client without a thread: %s (flooder %s)\n", slowest,
              outcome.error->description.c_str(), flooderStarted ? "started" : "could not start either");
  if (flooderStarted) flooder.closeInput();
  client.closeInput();
  EXPECT_EQ(client.wait(), 0);
}

}  // namespace
}  // namespace vek::channel
