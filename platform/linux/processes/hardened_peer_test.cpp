// Hardened code through real connections: an echo service checks its callers with
// the production verifier over a root-owned registry that lists the client program
// as hardened, and the client runs as an unprivileged user the way an attacker
// would run it: set-group-id as installed, with a library preloaded from the
// user's own folder, traced once it is served, or beside an executable too large
// to read.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/child_process.h"
#include "base/testing/temp_tree.h"
#include "channel/listener.h"
#include "channel/testing/echo_service.h"
#include "platform/linux/processes/testing/registry_verifier.h"
#include "channel/testing/test_support.h"
#include "platform/linux/processes/registry_peer_verifier.h"
#include "platform/linux/processes/testing/hardened_copies.h"

namespace vek::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ChildProcess;
using base::testing::TempTree;
using channel::testing::Events;

constexpr std::string_view serviceName = "com.vek.channel.hardened-test";
constexpr int answered = 0;
constexpr int closedUnanswered = 3;
// A sanitizer build's client must not stop at a library preloaded ahead of its
// runtime (the loader loads it only where the start is not secure).
constexpr std::string_view sanitizerOptions = "ASAN_OPTIONS=verify_asan_link_order=0";

// Serves the echo interface to callers that satisfy the registered requirement.
class EchoDelegate final : public channel::ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(channel::Listener&, const std::shared_ptr<channel::Connection>& connection) override {
    connection->setCodeSigningRequirement(platform::testing::registeredRequirement());
    connection->setExportedInterface(channel::testing::echoInterface());
    connection->setExportedObject(service);
    connection->setInvalidationHandler([events = invalidated] { events->add(); });
    connection->resume();
    return true;
  }

  std::shared_ptr<channel::testing::EchoService> service = std::make_shared<channel::testing::EchoService>();
  std::shared_ptr<Events> invalidated = std::make_shared<Events>();
};

// What the listener's onRefused heard: each refused caller's pid and the reason.
struct Refusals {
  std::mutex mutex;
  std::vector<std::pair<std::int32_t, std::string>> heard;
  Events events;
};

// Root attached as the tracer of a running process, without stopping it, until
// the end of its scope.
class Tracer {
 public:
  explicit Tracer(pid_t pid) : pid_(pid), attached_(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) {}
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;
  // A tracer may let go only of a stopped tracee: it stops it first.
  ~Tracer() {
    if (!attached_ || ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, __WALL) == pid_ && WIFSTOPPED(status)) {
      (void)::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    }
  }

  [[nodiscard]] bool attached() const { return attached_; }

 private:
  const pid_t pid_;
  const bool attached_;
};

class HardenedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: set-group-id files, processes of another user, ptrace";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    copies_ = std::make_unique<testing::HardenedCopies>(peer_);
    ASSERT_FALSE(copies_->hardened.empty() || copies_->plain.empty() || copies_->inject.empty());
    const TempTree& tree = copies_->tree();

    // Both copies are the client program's bytes, so both are listed as hardened.
    const platform::testing::Registered client{.executable = peer_,
                                              .identifier = std::string(platform::testing::registeredIdentifier),
                                              .team = std::string(platform::testing::registeredTeam),
                                              .hardened = true};
    tree.folder("etc", 0755, 0);
    const std::string registry =
        tree.file("etc/registry.json", platform::testing::registryListing(std::span(&client, 1)), 0644, 0);
    // Nobody must reach the socket: a folder of root's under /run, open to read.
    runtime_ = tree.folder("run", 0755, 0);
    auto made = channel::Listener::withServiceName(
        std::string(serviceName),
        channel::ListenerOptions{.runtimeDirectory = runtime_,
                                 .verifier = registryPeerVerifier(registry),
                                 .activation = {},
                                 // Time enough for a check in a slow build.
                                 .checkTimeout = 60s,
                                 .onRefused = [refusals = refusals_](const channel::PeerIdentity& caller,
                                                                     const std::string& reason) {
                                   {
                                     const std::lock_guard lock(refusals->mutex);
                                     refusals->heard.emplace_back(caller.pid, reason);
                                   }
                                   refusals->events.add();
                                 }});
    ASSERT_TRUE(made) << made.error();
    listener_ = std::move(*made);
    listener_->setDelegate(delegate_);
    listener_->resume();
  }

  void TearDown() override {
    if (listener_) listener_->invalidate();
  }

  // `program` in `mode` against the service, run as nobody in an environment of
  // its own, with `preload` preloaded when given.
  ChildProcess asNobody(const std::string& program, std::vector<std::string> mode, const std::string& preload = "") const {
    std::vector<std::string> arguments = {"-i", std::string(sanitizerOptions)};
    if (!preload.empty()) arguments.push_back("LD_PRELOAD=" + preload);
    arguments.insert(arguments.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                       program, mode.front(), runtime_, std::string(serviceName)});
    arguments.insert(arguments.end(), mode.begin() + 1, mode.end());
    return ChildProcess("/usr/bin/env", arguments, {.zeroth = "env"});
  }

  // Why the caller `pid` was refused, once onRefused has heard of it; empty when
  // it never is.
  std::string refusalOf(pid_t pid) const {
    for (int n = 1; refusals_->events.waitFor(n); ++n) {
      const std::lock_guard lock(refusals_->mutex);
      for (const auto& [caller, reason] : refusals_->heard) {
        if (caller == pid) return reason;
      }
    }
    return "";
  }

  std::size_t refused() const {
    const std::lock_guard lock(refusals_->mutex);
    return refusals_->heard.size();
  }

  std::int64_t handled() const { return delegate_->service->received(); }

  const std::string peer_ = VEK_CHANNEL_PEER;
  std::unique_ptr<testing::HardenedCopies> copies_;
  std::string runtime_;
  std::shared_ptr<Refusals> refusals_ = std::make_shared<Refusals>();
  std::shared_ptr<EchoDelegate> delegate_ = std::make_shared<EchoDelegate>();
  std::unique_ptr<channel::Listener> listener_;
};

TEST_F(HardenedPeerTest, OnlyASecureStartOfTheRegisteredClientIsServed) {
  struct Case {
    const char* name;
    std::string program;
    bool preloaded;
    std::string line;     // the client's view
    int status;
    std::string refusal;  // part of the reason onRefused hears; empty: served
  };
  // The user's own copy, set-group-id to a group that is not its primary one (as
  // a member of another group could make it), in its own folder: started in
  // secure-execution mode all the same, but not the installed client.
  const std::string own = copies_->tree().path("home/client");
  fs::copy_file(peer_, own);
  ASSERT_EQ(::chown(own.c_str(), base::testing::otherUID, testing::clientGroup), 0);
  ASSERT_EQ(::chmod(own.c_str(), 02755), 0);
  const std::vector<Case> cases = {
      {"installed set-group-id", copies_->hardened, false, "hello", answered, ""},
      {"the user's own set-group-id copy", own, false, "not greeted", closedUnanswered,
       "executable not installed as root's: " + copies_->tree().path("home") + " is not root's"},
      {"the same with a library preloaded: the loader ignores it", copies_->hardened, true, "hello", answered, ""},
      {"a copy without the set-group-id bit, with the library preloaded", copies_->plain, true, "not greeted",
       closedUnanswered, "not in secure-execution mode"},
  };
  std::int64_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess client = asNobody(c.program, {"raw-call", "hello"}, c.preloaded ? copies_->inject : "");
    EXPECT_EQ(client.readLine(30s), c.line);
    EXPECT_EQ(client.wait(), c.status);
    if (c.refusal.empty()) {
      ++served;
    } else {
      const std::string reason = refusalOf(client.pid());
      EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
    }
    EXPECT_EQ(handled(), served);
  }
  EXPECT_EQ(refused(), 2U);
}

TEST_F(HardenedPeerTest, ATracerAttachedOnceServedCutsTheConnection) {
  ChildProcess client = asNobody(copies_->hardened, {"echo-loop"});
  ASSERT_TRUE(client.send("before\n"));
  const auto before = client.readLine(30s);
  ASSERT_TRUE(before && before->starts_with("ok ")) << before.value_or("no answer");
  {
    const Tracer tracer(client.pid());
    ASSERT_TRUE(tracer.attached()) << std::strerror(errno);
    ASSERT_TRUE(client.send("traced\n"));
    const auto traced = client.readLine(30s);
    EXPECT_TRUE(traced && traced->starts_with("error ")) << traced.value_or("no answer");
    EXPECT_TRUE(delegate_->invalidated->waitFor());
    EXPECT_EQ(handled(), 1);
    EXPECT_EQ(refusalOf(client.pid()), channel::noLongerItsCode) << "the service hears whom it cut";
  }
  client.closeInput();
  EXPECT_EQ(client.wait(), 0);
}

// A sparse executable of 2 GiB costs its owner no disk; its check must hold up no
// one, and the registered client, arriving at the same moment, is served.
TEST_F(HardenedPeerTest, ATooLargeExecutableHoldsUpNoOtherCaller) {
  const std::string big = copies_->install("bin/big", 0755);
  ASSERT_FALSE(big.empty());
  fs::resize_file(big, std::uintmax_t{2} << 30);
  const auto started = std::chrono::steady_clock::now();
  ChildProcess large = asNobody(big, {"raw-call", "large"});
  ChildProcess client = asNobody(copies_->hardened, {"raw-call", "hello"});
  EXPECT_EQ(client.readLine(30s), "hello");
  const auto served = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(client.wait(), answered);

  EXPECT_EQ(large.readLine(30s), "not greeted");
  EXPECT_EQ(large.wait(), closedUnanswered);
  const std::string reason = refusalOf(large.pid());
  EXPECT_NE(reason.find("too large"), std::string::npos) << reason;
  EXPECT_EQ(handled(), 1);
  // Liveness only; a sanitizer build starts and checks programs many times slower.
  EXPECT_LT(served, 10s);
  std::printf("registered client served %lld ms after both started\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(served).count()));
}

}  // namespace
}  // namespace vek::platform
