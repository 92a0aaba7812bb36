// The channel between real processes: the other end is vek-channel-peer, run as a
// registered program (listed in a code-identity registry) or as a stranger (the
// same program with one byte more, so another SHA-256), and callers are checked
// by the production verifier against that registry.
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "channel/connection.h"
#include "channel/linux_peer_verifier.h"
#include "channel/listener.h"
#include "base/testing/child_process.h"
#include "channel/testing/echo_service.h"
#include "channel/testing/fake_verifier.h"
#include "platform/linux/processes/testing/registry_verifier.h"
#include "base/testing/temp_folder.h"
#include "channel/testing/test_support.h"

namespace vek::channel {
namespace {

using base::testing::ChildProcess;
using testing::EchoService;
using testing::Events;
using testing::Outcome;
using testing::request;

constexpr std::string_view serviceName = "com.vek.channel.process-test";
constexpr int answered = 0;
constexpr int closedUnanswered = 3;

// The production verifier over a registry that lists exactly `registered`.
std::shared_ptr<PeerVerifier> registryVerifier(const std::filesystem::path& registered) {
  return platform::testing::registryVerifier(platform::testing::registryListing(std::span(&registered, 1)));
}

// Parks every caller until the test lets it through, so that a test can change the
// world between a caller connecting and its check.
class GatedDelegate final : public ListenerDelegate {
 public:
  bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
    entered.add();
    if (gated) (void)gate.waitFor();
    connection->setCodeSigningRequirement(requirement);
    connection->setExportedInterface(testing::echoInterface());
    connection->setExportedObject(service);
    // The handler may run after the test has let go of the delegate.
    connection->setInvalidationHandler([events = invalidated] { events->add(); });
    connection->resume();
    return true;
  }

  bool gated = false;
  Events gate;
  Events entered;
  std::shared_ptr<Events> invalidated = std::make_shared<Events>();
  std::string requirement;
  std::shared_ptr<EchoService> service = std::make_shared<EchoService>();
};

class ChannelProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root-owned runtime folder and every process's executable";
    stranger_ = directory_.path() / "stranger";
    std::filesystem::copy_file(peer_, stranger_);
    std::ofstream(stranger_, std::ios::binary | std::ios::app).put('\0');
    delegate_->requirement = *requirement_;
  }

  void listen() {
    auto made = Listener::withServiceName(std::string(serviceName),
                                          ListenerOptions{.runtimeDirectory = directory_.path(),
                                                          .verifier = registryVerifier(peer_),
                                                          .activation = {}});
    ASSERT_TRUE(made) << made.error();
    listener_ = std::move(*made);
    listener_->setDelegate(delegate_);
    listener_->resume();
  }

  std::vector<std::string> at(std::vector<std::string> more) const {
    std::vector<std::string> args = {more.front(), directory_.path().string(), std::string(serviceName)};
    args.insert(args.end(), more.begin() + 1, more.end());
    return args;
  }

  std::shared_ptr<Connection> client(std::shared_ptr<PeerVerifier> verifier, std::optional<std::string> requirement) {
    auto connection = Connection::withServiceName(
        std::string(serviceName), ConnectionOptions{.runtimeDirectory = directory_.path(), .verifier = std::move(verifier)});
    connection->setRemoteObjectInterface(testing::echoInterface());
    if (requirement) connection->setCodeSigningRequirement(*requirement);
    connection->setInterruptionHandler([events = interrupted_] { events->add(); });
    connection->resume();
    clients_.push_back(connection);
    return connection;
  }

  void TearDown() override {
    for (const auto& c : clients_) c->invalidate();
    if (listener_) listener_->invalidate();
  }

  const std::string peer_ = VEK_CHANNEL_PEER;
  base::testing::TempFolder directory_{"vek-channel"};
  std::filesystem::path stranger_;
  const std::optional<std::string> requirement_ = platform::testing::registeredRequirement();
  std::shared_ptr<GatedDelegate> delegate_ = std::make_shared<GatedDelegate>();
  std::unique_ptr<Listener> listener_;
  std::vector<std::shared_ptr<Connection>> clients_;
  std::shared_ptr<Events> interrupted_ = std::make_shared<Events>();
};

TEST_F(ChannelProcessTest, RegisteredCallerIsServedAndAStrangerRefusedUnheard) {
  listen();
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    int status;
    std::int64_t handled;
  };
  const Case cases[] = {
      {"registered, bare socket", peer_, at({"raw-call", "hello"}), answered, 1},
      {"registered, through a Connection", peer_, at({"call", "hello"}), answered, 2},
      {"stranger, bare socket", stranger_, at({"raw-call", "hello"}), closedUnanswered, 2},
      {"stranger, through a Connection", stranger_, at({"call", "hello"}), closedUnanswered, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess caller(c.program, c.arguments);
    ASSERT_TRUE(caller.valid());
    if (c.status == answered) {
      EXPECT_EQ(caller.readLine(), "hello");
    }
    EXPECT_EQ(caller.wait(), c.status);
    EXPECT_EQ(delegate_->service->received(), c.handled);
  }
}

TEST_F(ChannelProcessTest, CallerThatExecutesAnotherProgramIsCutOff) {
  listen();
  ChildProcess caller(peer_, at({"exec-swap", stranger_.string()}));
  EXPECT_EQ(caller.readLine(), "before");
  // The same process, the same socket, now running the stranger.
  EXPECT_EQ(caller.wait(), closedUnanswered);
  EXPECT_TRUE(delegate_->invalidated->waitFor());
  EXPECT_EQ(delegate_->service->received(), 1);
}

TEST_F(ChannelProcessTest, AChildWritingOnItsParentsConnectionIsCutOff) {
  listen();
  // The parent, registered and checked, lives on while its child writes.
  ChildProcess caller(peer_, at({"child-call"}));
  EXPECT_EQ(caller.readLine(), "parent");
  EXPECT_EQ(caller.wait(), closedUnanswered);
  EXPECT_TRUE(delegate_->invalidated->waitFor());
  EXPECT_EQ(delegate_->service->received(), 1);
}

TEST_F(ChannelProcessTest, ACallersReusedPidNeverVouchesForIt) {
  // The stranger connects, leaves its socket to a child, and is gone; a registered
  // program is then started under the very same pid before the caller is checked.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphan becomes ours to reap
  delegate_->gated = true;
  listen();
  ChildProcess stranger(stranger_, at({"leave-child"}));
  const auto orphanLine = stranger.readLine();
  ASSERT_TRUE(orphanLine);
  const pid_t orphan = std::stoi(*orphanLine);
  ASSERT_TRUE(delegate_->entered.waitFor());
  const pid_t reused = stranger.pid();
  EXPECT_EQ(stranger.wait(), 0);

  std::vector<char*> argv = {const_cast<char*>(peer_.c_str()), const_cast<char*>("sleep"), nullptr};
  pid_t tid[1] = {reused};
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(tid);
  args.set_tid_size = 1;
  const long impostor = ::syscall(SYS_clone3, &args, sizeof args);
  if (impostor == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (impostor < 0) {
    delegate_->gate.add();
    GTEST_SKIP() << "cannot start a process under a chosen pid here: " << std::strerror(errno);
  }
  ASSERT_EQ(impostor, reused);
  // By pid alone the impostor would pass: it is registered.
  base::UniqueFd impostorPidfd(static_cast<int>(::syscall(SYS_pidfd_open, impostor, 0)));
  for (int i = 0; i < 3000 && std::filesystem::read_symlink("/proc/" + std::to_string(impostor) + "/exe") != peer_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const PeerProcess impostorPeer{.identity = {.pid = reused}, .handles = {.pidfd = std::move(impostorPidfd), .procfd = {}}};
  EXPECT_TRUE(registryVerifier(peer_)->verify(*requirement_, impostorPeer));

  delegate_->gate.add();
  EXPECT_TRUE(delegate_->invalidated->waitFor());
  int status = 0;
  ASSERT_EQ(::waitpid(orphan, &status, 0), orphan);
  EXPECT_EQ(WEXITSTATUS(status), closedUnanswered);
  EXPECT_EQ(delegate_->service->received(), 0);
  ::kill(static_cast<pid_t>(impostor), SIGKILL);
  ::waitpid(static_cast<pid_t>(impostor), &status, 0);
}

TEST_F(ChannelProcessTest, CallerDyingInvalidatesTheServiceSide) {
  listen();
  ChildProcess caller(peer_, at({"hang-call"}));
  EXPECT_EQ(caller.readLine(), "waiting");
  while (delegate_->service->received() == 0) std::this_thread::yield();
  caller.kill(SIGKILL);
  EXPECT_EQ(caller.wait(), -SIGKILL);
  EXPECT_TRUE(delegate_->invalidated->waitFor());
  delegate_->service->releaseHeld();  // the caller is gone: answering goes nowhere
}

TEST_F(ChannelProcessTest, ServiceDyingInterruptsItsCallerWhichReachesItsSuccessor) {
  auto service = std::make_unique<ChildProcess>(peer_, at({"serve"}));
  ASSERT_EQ(service->readLine(), "ready");
  // The caller checks the service too, against the same registry.
  const auto connection = client(registryVerifier(peer_), requirement_);
  Outcome one;
  request(connection, testing::echoSelector, {std::string("one")}, one);
  EXPECT_EQ(one.values, std::vector<Value>{std::string("one")});
  EXPECT_EQ(connection->processIdentifier(), service->pid());

  Outcome pending;
  connection->remoteObjectProxyWithErrorHandler(pending.onError())
      .send(std::string(testing::hangSelector), {}, pending.onReply());
  service->kill(SIGKILL);
  ASSERT_TRUE(pending.done.waitFor());
  ASSERT_TRUE(pending.error);
  EXPECT_EQ(pending.error->code, ChannelErrorCode::interrupted);
  EXPECT_TRUE(interrupted_->waitFor());

  service = std::make_unique<ChildProcess>(peer_, at({"serve"}));
  ASSERT_EQ(service->readLine(), "ready");
  Outcome two;
  request(connection, testing::echoSelector, {std::string("two")}, two);
  EXPECT_EQ(two.values, std::vector<Value>{std::string("two")});
  EXPECT_EQ(connection->processIdentifier(), service->pid());
}

TEST_F(ChannelProcessTest, CallerRefusesAServiceThatIsNotTheOneItRequires) {
  ChildProcess service(stranger_, at({"serve"}));
  ASSERT_EQ(service.readLine(), "ready");
  const auto connection = client(registryVerifier(peer_), requirement_);
  Outcome answer;
  request(connection, testing::echoSelector, {std::string("secret")}, answer);
  EXPECT_FALSE(answer.values);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, ChannelErrorCode::invalidated);
}

TEST_F(ChannelProcessTest, ServiceManagerStartsTheServiceOnDemand) {
  const std::string activator = "/usr/bin/systemd-socket-activate";
  if (!std::filesystem::exists(activator)) GTEST_SKIP() << activator << " is not installed (package systemd)";
  const auto path = socketPath(directory_.path(), serviceName);
  ChildProcess manager(activator, {"-l", path.string(), peer_, "serve", directory_.path().string(), std::string(serviceName)},
                       {.withStandardError = true});
  // It says so once it listens; the service itself is not running yet.
  auto line = manager.readLine();
  while (line && !line->starts_with("Listening on")) line = manager.readLine();
  ASSERT_TRUE(line);
  const auto connection = client(std::make_shared<testing::FakeVerifier>(), std::nullopt);
  Outcome whoami;
  request(connection, testing::whoamiSelector, {}, whoami);
  ASSERT_TRUE(whoami.values) << whoami.error->description;
  // Served on the socket the manager handed over, by the program it started.
  EXPECT_EQ(whoami.values->at(2), Value(true));
  EXPECT_EQ(connection->processIdentifier(), manager.pid());
  Outcome onDemand;
  request(connection, testing::echoSelector, {std::string("on demand")}, onDemand);
  EXPECT_EQ(onDemand.values, std::vector<Value>{std::string("on demand")});
}

}  // namespace
}  // namespace vek::channel
