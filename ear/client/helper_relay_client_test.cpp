/*
 * Runs HelperRelayClient against a fake helper behind a real channel listener in a temporary
 * folder, with fake verifiers deciding whether each peer passes. A test calls listen when it needs
 * a reachable helper, makes a client through the fixture, and collects each asynchronous answer in
 * a Completion. Clients and listener find each other through the shared folder and the contract's
 * service name. What the helper pushes, and how the connection ends, is read from the sink.
 */
#include "ear/client/helper_relay_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "channel/listener.h"
#include "channel/testing/fake_verifier.h"
#include "channel/testing/test_support.h"
#include "ear/relay/relay_interfaces.h"
#include "ear/testing/fake_relay_helper.h"
#include "ear/testing/frames.h"

namespace vek::ear {
namespace {

using channel::testing::Events;
using channel::testing::FakeVerifier;

// What one call's completion brought, and how often it ran.
template <typename... Args>
struct Completion {
  // Signals that the handler has run; the mutex guards the two fields after it, since the handler
  // may run on another thread than the waiting test.
  Events done;
  std::mutex mutex;
  std::optional<std::tuple<Args...>> values;
  int calls = 0;

  std::function<void(Args...)> handler() {
    // Captures `this`, so the Completion must outlive every call of the handler.
    return [this](Args... args) {
      {
        const std::lock_guard lock(mutex);
        values.emplace(std::move(args)...);
        ++calls;
      }
      // Comes after the values are stored and the lock is released, so a woken waiter finds them
      // complete.
      done.add();
    };
  }
  std::tuple<Args...> wait() {
    EXPECT_TRUE(done.waitFor());
    const std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 1);
    // If no answer came in time, default values are returned, so the test fails on its comparisons
    // instead of reading an empty optional.
    return values.value_or(std::tuple<Args...>{});
  }
};

using StartResult = Completion<bool, std::optional<std::string>>;
using PingResult = Completion<std::optional<std::int64_t>, std::optional<std::string>>;
using CountersResult = Completion<std::optional<RelayCounters>>;

class HelperRelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs and so must cope
    // with a missing listener and no clients.
    if (::geteuid() != 0) GTEST_SKIP() << "the runtime folder must be owned by root: run the tests as root";
    helper_->setCounters(120, 3);
  }
  void TearDown() override {
    // A test may already have stopped its client, so stop has to bear a second call.
    for (const auto& c : clients_) c->stop();
    if (listener_) listener_->invalidate();
  }

  // Not part of SetUp because some tests need a helper that nobody can reach.
  void listen() {
    auto made = channel::Listener::withServiceName(
        std::string(VEKEarHelperContract::machServiceName),
        {.runtimeDirectory = folder_.path(), .verifier = std::make_shared<FakeVerifier>(), .activation = {}});
    ASSERT_TRUE(made) << made.error();
    listener_ = std::move(*made);
    listener_->setDelegate(helper_);
    listener_->resume();
  }

  std::shared_ptr<HelperRelayClient> client(const VEKEarSigningIdentity& identity = {}) {
    // The sink and verifier are read at the moment of the call, so a test that replaces them must
    // do so before making its client.
    auto made = HelperRelayClient::create(identity, sink_, {.runtimeDirectory = folder_.path(), .verifier = clientVerifier_});
    if (made) clients_.push_back(made);
    return made;
  }

  // The description the channel gives a request on a fresh connection to the
  // helper's name that fails as the client's does, for the exact "xpc: " texts.
  std::string channelError() {
    // Measuring the text on a separate connection with the same folder, verifier and requirement
    // spares the tests from copying the channel's wording.
    auto connection = channel::Connection::withServiceName(
        std::string(VEKEarHelperContract::machServiceName), {.runtimeDirectory = folder_.path(), .verifier = clientVerifier_});
    connection->setRemoteObjectInterface(VEKEarRelayService::interface());
    connection->setCodeSigningRequirement(VEKEarSigningIdentity{}.helperRequirement().value());
    connection->resume();
    channel::testing::Outcome outcome;
    channel::testing::request(connection, VEKEarRelayService::protocolVersion, {}, outcome);
    connection->invalidate();
    // The placeholder shows that the request succeeded where a failure was wanted; the caller
    // checks for it.
    return outcome.error ? outcome.error->description : "(answered)";
  }

  // Handlers run on the connection's threads: give them a few seconds.
  void waitForEnd(const std::string& reason) const {
    // Polls every millisecond, for about five seconds at the longest. Running out of time is not
    // reported here, so the caller must check the reason afterwards.
    for (int i = 0; i < 5000 && sink_->endedReason() != reason; ++i) ::usleep(1000);
  }

  // Members are destroyed in reverse order, so the folder declared first goes last, after the
  // listener and clients that use its path.
  base::testing::TempFolder folder_{"vek-relay-client"};
  std::shared_ptr<FakeVerifier> clientVerifier_ = std::make_shared<FakeVerifier>();
  std::shared_ptr<testing::FakeRelayHelper> helper_ = std::make_shared<testing::FakeRelayHelper>();
  std::shared_ptr<RelaySinkReceiver> sink_ = std::make_shared<RelaySinkReceiver>(std::set<std::uint64_t>{}, nullptr);
  std::unique_ptr<channel::Listener> listener_;
  std::vector<std::shared_ptr<HelperRelayClient>> clients_;
};

TEST_F(HelperRelayClientTest, NoClientWithoutAHelperRequirement) {
  struct Case {
    std::string name;
    VEKEarSigningIdentity identity;
  };
  // Each identity spoils one field of the default, which other tests use successfully, so a
  // refusal can be put down to that field.
  VEKEarSigningIdentity nineCharacterTeam;
  nineCharacterTeam.teamID = nineCharacterTeam.teamID.substr(0, 9);
  VEKEarSigningIdentity lowerCaseTeam;
  for (auto& c : lowerCaseTeam.teamID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  VEKEarSigningIdentity spaceInHelper;
  spaceInHelper.helperBundleID = "com.vek ear";
  const std::vector<Case> cases = {
      {"team of 9 characters", nineCharacterTeam},
      {"team in lower case", lowerCaseTeam},
      {"helper identifier with a space", spaceInHelper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client(c.identity), nullptr);
  }
  // The application's own identifier plays no part in the client.
  VEKEarSigningIdentity badApp;
  badApp.appBundleID = "";
  // Nothing listens in this test, and yet a client is made: an unreachable helper shows up in the
  // requests, not in create.
  EXPECT_NE(client(badApp), nullptr);
}

TEST_F(HelperRelayClientTest, ReachesTheHelpersServiceNameDemandingTheHelperRequirement) {
  listen();
  VEKEarSigningIdentity renamed;
  // The changed identifier alters the requirement but not the service name. The listener uses the
  // contract's name, so an answer proves that the client went there.
  renamed.helperBundleID = "com.example.other-helper";
  const auto relay = client(renamed);
  ASSERT_TRUE(relay);
  PingResult ping;
  relay->ping(ping.handler());
  EXPECT_EQ(ping.wait(), std::make_tuple(std::optional<std::int64_t>(2), std::optional<std::string>()));
  EXPECT_EQ(clientVerifier_->lastRequirement(), renamed.helperRequirement());
}

TEST_F(HelperRelayClientTest, PassesTheHelpersAnswersOnUnchanged) {
  listen();
  const auto relay = client();
  ASSERT_TRUE(relay);
  struct Case {
    bool ok;
    std::optional<std::string> message;
  };
  // The last case pairs success with a message, which must not be lost just because the start
  // succeeded.
  for (const Case& c : {Case{true, std::nullopt}, Case{false, "relay already owned by another client"},
                        Case{true, "with a note"}}) {
    SCOPED_TRACE(c.message.value_or("(none)"));
    helper_->setStart({.ok = c.ok, .message = c.message, .then = nullptr});
    StartResult start;
    relay->start(start.handler());
    EXPECT_EQ(start.wait(), std::make_tuple(c.ok, c.message));
  }
  CountersResult counters;
  relay->counters(counters.handler());
  // The numbers set in SetUp; their difference would expose swapped counters.
  EXPECT_EQ(counters.wait(), std::make_tuple(std::optional<RelayCounters>(RelayCounters{120, 3})));
}

TEST_F(HelperRelayClientTest, EveryTransportFailureAnswersOnceWithTheChannelsText) {
  struct Case {
    std::string name;
    bool listening;
    bool helperPasses;
    bool dropRequests;
    std::optional<std::string> endedReason;  // what the sink is told after the calls
  };
  const std::vector<Case> cases = {
      {"no helper listens", false, true, false, std::nullopt},
      {"the helper fails the requirement", true, false, false, "helper connection invalidated"},
      {"the helper drops the request", true, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener is kept from one row to the next, so it is started only once.
    if (c.listening && !listener_) listen();
    if (!c.listening && listener_) {
      listener_->invalidate();
      listener_.reset();
    }
    // Must come before channelError and client, which both take the verifier current at that time.
    clientVerifier_ = std::make_shared<FakeVerifier>(c.helperPasses);
    helper_->setDropRequests(c.dropRequests);
    const std::string expected = "xpc: " + channelError();
    // Makes sure the row really produces a failure before its text is used as the expected answer.
    ASSERT_NE(expected, "xpc: (answered)");

    // A new sink per row, so that an end recorded for an earlier client cannot be mistaken for
    // this one's.
    sink_ = std::make_shared<RelaySinkReceiver>(std::set<std::uint64_t>{}, nullptr);
    const auto relay = client();
    ASSERT_TRUE(relay);
    StartResult start;
    relay->start(start.handler());
    EXPECT_EQ(start.wait(), std::make_tuple(false, std::optional<std::string>(expected)));
    PingResult ping;
    relay->ping(ping.handler());
    const auto [version, error] = ping.wait();
    EXPECT_EQ(version, std::nullopt);
    ASSERT_TRUE(error);
    // The expected text was measured on a connection's first request and this is the second, so
    // only the prefix is compared.
    EXPECT_EQ(error->rfind("xpc: ", 0), 0U) << *error;
    CountersResult counters;
    relay->counters(counters.handler());
    EXPECT_EQ(counters.wait(), std::make_tuple(std::optional<RelayCounters>()));
    // Waits only where an end is due; in the other rows the sink must have heard of none by now.
    if (c.endedReason) waitForEnd(*c.endedReason);
    EXPECT_EQ(sink_->endedReason(), c.endedReason);
  }
}

TEST_F(HelperRelayClientTest, TheSinkHearsBuffersAndEveryEndOfTheRelay) {
  listen();
  const auto relay = client();
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->sink(), sink_);
  StartResult start;
  relay->start(start.handler());
  ASSERT_TRUE(std::get<0>(start.wait()));

  const std::vector<testing::Bytes> frames = {testing::tcpFrame(60), testing::tcpFrame(80)};
  // Both frames travel in one buffer, so the count of two below shows that frames are counted, not
  // messages.
  helper_->push(VEKEarRelaySink::deliver, testing::captureBuffer(frames));
  helper_->push(VEKEarRelaySink::relayEnded, std::string("read failed: readFailed(errno: 6)"));
  // Messages are handled in order: once the next answer is in, both were.
  PingResult ping;
  relay->ping(ping.handler());
  (void)ping.wait();
  EXPECT_EQ(sink_->deliveredFrames(), 2);
  EXPECT_TRUE(sink_->fullEar());
  EXPECT_EQ(sink_->endedReason(), "read failed: readFailed(errno: 6)");

  // The helper going away interrupts; the next request reaches it again.
  helper_->cutCaller();
  // A reason is already recorded from the push above, so the wait is for this exact text, which
  // must replace it.
  waitForEnd("helper connection interrupted");
  EXPECT_EQ(sink_->endedReason(), "helper connection interrupted");
  StartResult again;
  relay->start(again.handler());
  // The same client object is used again: an interruption, unlike stop, does not finish it.
  EXPECT_TRUE(std::get<0>(again.wait()));

  // Stopping asks the helper to stop, then ends the connection for good.
  relay->stop();
  // The stop request must arrive although the client ends the connection straight after sending
  // it.
  EXPECT_TRUE(helper_->stopped.waitFor());
  waitForEnd("helper connection invalidated");
  EXPECT_EQ(sink_->endedReason(), "helper connection invalidated");
  StartResult afterStop;
  relay->start(afterStop.handler());
  // Even on an ended connection the completion runs, with a failure, so a caller is not left
  // waiting.
  const auto [ok, message] = afterStop.wait();
  EXPECT_FALSE(ok);
  EXPECT_EQ(message.value_or("").rfind("xpc: ", 0), 0U);
}

}  // namespace
}  // namespace vek::ear
