/*
 * Runs the channel end to end over a real socket in a temporary folder, with the service and its
 * callers in one process. A test first adjusts the delegate, the service object or a verifier,
 * then starts the listener and makes clients, since those settings are picked up when a listener
 * or connection is set up. Accepted connections are configured by the delegate on the channel's
 * side, and what happens there reaches the test through shared counters it can wait on. Replies
 * and errors are collected in an outcome that also counts how often it was called. Tests about bad
 * bytes, limits and slow peers bypass the client and write to the same socket directly.
 */
#include "channel/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "channel/listener.h"
#include "channel/testing/echo_service.h"
#include "channel/testing/fake_verifier.h"
#include "channel/testing/raw_client.h"
#include "base/testing/temp_folder.h"
#include "channel/testing/test_support.h"

namespace vek::channel {
namespace {

using testing::echoInterface;
using testing::EchoService;
using testing::Events;
using testing::FakeVerifier;
using testing::Outcome;
using testing::request;

// The listener, the clients and the raw sockets each find the socket from this name and the
// fixture's folder, so they must agree on both.
constexpr std::string_view serviceName = "com.vek.channel.test";

// Accepts every caller the way both helpers do: requirement, interface, object,
// resume; and keeps what it accepted for the test to look at.
class TestDelegate final : public ListenerDelegate {
 public:
  // Configures the connection completely before resume, because messages may be handled from then
  // on. The requirement and the object are read anew for each caller, without the lock, so a test
  // must set them before anyone connects.
  bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
    if (requirement) connection->setCodeSigningRequirement(*requirement);
    connection->setExportedInterface(echoInterface());
    connection->setRemoteObjectInterface(echoInterface());
    connection->setExportedObject(object);
    // The handler may run after the test has let go of the delegate.
    connection->setInvalidationHandler([events = invalidated] { events->add(); });
    {
      // The lock covers the list alone, and is released before resume so that nothing the
      // connection starts can meet it held.
      const std::lock_guard lock(mutex);
      accepted.push_back(connection);
    }
    connection->resume();
    // Comes after the push, so a test that has waited for this event is sure to get a connection
    // from last().
    acceptedEvents.add();
    return true;
  }
  // Gives the connection accepted most recently, or null before the first. It may already have
  // ended, since the list keeps ended connections too.
  std::shared_ptr<Connection> last() {
    const std::lock_guard lock(mutex);
    return accepted.empty() ? nullptr : accepted.back();
  }

  // Without a value, accepted connections get no requirement at all; tests about checking the
  // caller's code set one before listening.
  std::optional<std::string> requirement;
  std::shared_ptr<ExportedObject> object;
  Events acceptedEvents;
  // One counter for all accepted connections: it tells that a connection ended, not which one.
  std::shared_ptr<Events> invalidated = std::make_shared<Events>();
  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> accepted;
};

class ConnectionTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs, which is why that has
  // to cope with a listener that was never made.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the runtime folder must be owned by root: run the tests as root";
    delegate_->object = service_;
  }
  // Some tests have already invalidated their client or never listened. Invalidating again is
  // harmless, and the null check covers the rest.
  void TearDown() override {
    for (const auto& c : clients_) c->invalidate();
    if (listener_) listener_->invalidate();
  }

  // The folder and activation are overwritten whatever the caller passed, while a verifier given
  // in the options is kept. Returns void because ASSERT macros can only be used in such a
  // function.
  void listen(ListenerOptions options = {}) {
    options.runtimeDirectory = directory_.path();
    // The listener shares this verifier from here on: replacing serverVerifier_ later has no
    // effect on it, but changing the same object through its setters does.
    if (!options.verifier) options.verifier = serverVerifier_;
    options.activation = {};
    auto made = Listener::withServiceName(std::string(serviceName), std::move(options));
    ASSERT_TRUE(made) << made.error();
    listener_ = std::move(*made);
    // The delegate must be in place before resume, or a caller could arrive with nobody to
    // configure its connection.
    listener_->setDelegate(delegate_);
    listener_->resume();
  }

  // Makes a caller that takes the current clientVerifier_. It works before any service listens, as
  // contact is not needed to create the connection. Pass resume as false to set more on it first,
  // such as an exported object, and then resume it in the test.
  std::shared_ptr<Connection> client(std::optional<std::string> requirement = std::nullopt, bool resume = true) {
    auto connection = Connection::withServiceName(
        std::string(serviceName), ConnectionOptions{.runtimeDirectory = directory_.path(), .verifier = clientVerifier_});
    connection->setRemoteObjectInterface(echoInterface());
    if (requirement) connection->setCodeSigningRequirement(*requirement);
    connection->setInterruptionHandler([events = interrupted_] { events->add(); });
    if (resume) connection->resume();
    // Keeps the connection alive until TearDown, even when a test uses the returned pointer only
    // within one expression.
    clients_.push_back(connection);
    return connection;
  }

  // True when an echo of `text` comes back as it went.
  static bool echoes(const std::shared_ptr<Connection>& connection, const std::string& text) {
    Outcome outcome;
    request(connection, testing::echoSelector, {text}, outcome);
    // The values are optional, so a request that ended in an error compares unequal and gives
    // false; nothing is dereferenced.
    return outcome.values == std::vector<Value>{text};
  }

  // Declared first and so destroyed last, after the listener and clients whose socket lies in it.
  base::testing::TempFolder directory_{"vek-channel"};
  std::shared_ptr<FakeVerifier> serverVerifier_ = std::make_shared<FakeVerifier>();
  std::shared_ptr<FakeVerifier> clientVerifier_ = std::make_shared<FakeVerifier>();
  std::shared_ptr<EchoService> service_ = std::make_shared<EchoService>();
  std::shared_ptr<TestDelegate> delegate_ = std::make_shared<TestDelegate>();
  std::unique_ptr<Listener> listener_;
  std::vector<std::shared_ptr<Connection>> clients_;
  // Shared by every client of the test, so a count of 0 means that none of them was interrupted.
  std::shared_ptr<Events> interrupted_ = std::make_shared<Events>();
};

TEST_F(ConnectionTest, EveryValueTypeComesBackAsItWent) {
  listen();
  const auto connection = client();
  // A literal's type picks the value's type: 0 is a signed 32-bit number and 0u an unsigned one.
  // The second row pairs an absent text with empty bytes, which are present and must stay so. With
  // a reader buffer of 65,536 bytes, the third row has 100,000 bytes of text ahead of its block,
  // while the last has only a short head before it.
  const std::vector<std::vector<Value>> rows = {
      {true, std::int32_t{-5}, std::uint32_t{7}, std::int64_t{-9}, std::uint64_t{11}, std::string("text"), Bytes{1, 2, 3}},
      {false, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::uint32_t>::max(),
       std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(), Absent{ValueType::text},
       Bytes{}},
      // Frames larger than the reader's batch buffer: read whole into a buffer of
      // their own, or with the trailing block apart, straight into the message.
      {true, 0, 0u, std::int64_t{0}, std::uint64_t{0}, std::string(100'000, 'x'), Bytes(300'000, 0x5A)},
      {true, 0, 0u, std::int64_t{0}, std::uint64_t{0}, std::string("short"), Bytes(300'000, 0xA5)},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome outcome;
    request(connection, testing::typedSelector, rows[i], outcome);
    EXPECT_EQ(outcome.values, rows[i]);
    // Counts replies and errors together, so 1 means that the request was settled exactly once.
    EXPECT_EQ(outcome.calls, 1);
  }
}

TEST_F(ConnectionTest, OneWayMessagesArriveInTheOrderSent) {
  listen();
  const auto connection = client();
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(std::to_string(i));
    // A new proxy is taken for each note, so the order checked below is that of the connection and
    // not of one proxy.
    connection->remoteObjectProxy().send(std::string(testing::noteSelector), {sent.back()});
  }
  // Handled on one thread in order, so the echo's reply comes after every note.
  EXPECT_TRUE(echoes(connection, "after"));
  EXPECT_EQ(service_->notes(), sent);
}

TEST_F(ConnectionTest, ARequestThatCannotBeAnsweredGoesToTheErrorPathOnce) {
  // Exports handlers that answer nothing, or answer wrongly.
  auto handlers = std::make_shared<ExportedHandlers>(std::map<std::string, ExportedHandlers::Handler, std::less<>>{
      {std::string(testing::echoSelector), [](std::vector<Value>, Reply) {}},
      {std::string(testing::whoamiSelector), [](std::vector<Value>, Reply reply) { reply({std::string("wrong")}); }},
  });
  // Must replace the usual service before listening, as the delegate hands this object to each
  // connection it accepts.
  delegate_->object = handlers;
  listen();
  struct Case {
    const char* name;
    std::string_view selector;
    std::vector<Value> arguments;
    bool resumed;
    ChannelErrorCode code;
  };
  // The notSent rows fail on the caller's side, before a handler is involved. The last two reach
  // the service: one handler drops its reply object unused, the other answers with a single text
  // where the interface's answer is two numbers and a boolean.
  const Case cases[] = {
      {"selector the remote interface lacks", "nope:reply:", {}, true, ChannelErrorCode::notSent},
      {"argument of the wrong type", testing::echoSelector, {std::int64_t{1}}, true, ChannelErrorCode::notSent},
      {"one argument too many", testing::echoSelector, {std::string("a"), std::string("b")}, true, ChannelErrorCode::notSent},
      {"one-way message sent as a request", testing::noteSelector, {std::string("a")}, true, ChannelErrorCode::notSent},
      {"connection not resumed", testing::echoSelector, {std::string("a")}, false, ChannelErrorCode::notSent},
      {"request dropped by the service", testing::echoSelector, {std::string("a")}, true, ChannelErrorCode::notAnswered},
      {"reply not of the interface", testing::whoamiSelector, {}, true, ChannelErrorCode::replyRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection of its own for each row, so that the outcome of one cannot influence the next.
    const auto connection = client(std::nullopt, c.resumed);
    Outcome outcome;
    request(connection, c.selector, c.arguments, outcome);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, c.code);
    EXPECT_FALSE(outcome.values);
    EXPECT_EQ(outcome.calls, 1);
  }
}

TEST_F(ConnectionTest, NoServiceMeansUnreachableAndInvalidatedMeansInvalidated) {
  // Made and resumed while nothing listens: the lack of a service shows only in the request's
  // error, and does not end the connection.
  const auto nobody = client();
  Outcome unreachable;
  request(nobody, testing::echoSelector, {std::string("a")}, unreachable);
  ASSERT_TRUE(unreachable.error);
  EXPECT_EQ(unreachable.error->code, ChannelErrorCode::unreachable);

  // The same connection reaches a service that appears later.
  listen();
  EXPECT_TRUE(echoes(nobody, "later"));

  Events invalidated;
  // Captures a local by reference, though the connection lives on until TearDown. That holds
  // because the wait below sees the handler run, and it runs only once.
  nobody->setInvalidationHandler([&] { invalidated.add(); });
  nobody->invalidate();
  EXPECT_TRUE(invalidated.waitFor());
  Outcome afterwards;
  request(nobody, testing::echoSelector, {std::string("a")}, afterwards);
  ASSERT_TRUE(afterwards.error);
  EXPECT_EQ(afterwards.error->code, ChannelErrorCode::invalidated);
  nobody->invalidate();  // a second time changes nothing
  EXPECT_EQ(invalidated.count(), 1);
}

TEST_F(ConnectionTest, ServiceEndingTheConnectionInterruptsTheCallerWhichReconnects) {
  listen();
  const auto connection = client();
  Outcome pending;
  // The service holds this reply instead of answering, which leaves a request in progress when the
  // connection is cut.
  connection->remoteObjectProxyWithErrorHandler(pending.onError())
      .send(std::string(testing::hangSelector), {}, pending.onReply());
  // Without this wait last() could still be null.
  ASSERT_TRUE(delegate_->acceptedEvents.waitFor());
  while (service_->received() == 0) std::this_thread::yield();

  delegate_->last()->invalidate();
  ASSERT_TRUE(pending.done.waitFor());
  ASSERT_TRUE(pending.error);
  // Interrupted, not invalidated: the other end went away, and the caller's connection remains
  // usable.
  EXPECT_EQ(pending.error->code, ChannelErrorCode::interrupted);
  EXPECT_TRUE(interrupted_->waitFor());
  EXPECT_TRUE(delegate_->invalidated->waitFor());

  // The held reply belongs to a connection that has ended: answering does nothing.
  service_->releaseHeld();
  EXPECT_TRUE(echoes(connection, "again"));
  // One accept for the first contact and one for the reconnection that the echo caused.
  EXPECT_EQ(delegate_->acceptedEvents.count(), 2);
  EXPECT_EQ(pending.calls, 1);
}

TEST_F(ConnectionTest, CallerInvalidatingEndsTheServiceSideAndItsPendingRequests) {
  listen();
  const auto connection = client();
  Outcome pending;
  connection->remoteObjectProxyWithErrorHandler(pending.onError())
      .send(std::string(testing::hangSelector), {}, pending.onReply());
  while (service_->received() == 0) std::this_thread::yield();
  connection->invalidate();
  ASSERT_TRUE(pending.done.waitFor());
  // The caller ended the connection itself, so its pending request reports that, and the
  // interruption handler stays silent.
  EXPECT_EQ(pending.error->code, ChannelErrorCode::invalidated);
  EXPECT_TRUE(delegate_->invalidated->waitFor());
  EXPECT_EQ(interrupted_->count(), 0);
}

// A peer has at most a few requests in progress: the rest wait in its socket,
// unread, until one is answered, and then come in the order sent. Other peers are
// served meanwhile.
TEST_F(ConnectionTest, RequestsBeyondTheBoundWaitUnreadUntilOneIsAnswered) {
  // Traced with a bound of 2: the first peer sends three hanging requests and an echo, of which
  // two are handled. The other peer's echo makes three received. Releasing the two held replies
  // lets in the third hanging request and the echo, which makes five.
  listen({.maxRequestsInProgress = 2});
  const auto connection = client();
  Outcome hung[3];
  Outcome echo;
  for (auto& outcome : hung) {
    connection->remoteObjectProxyWithErrorHandler(outcome.onError())
        .send(std::string(testing::hangSelector), {}, outcome.onReply());
  }
  connection->remoteObjectProxyWithErrorHandler(echo.onError())
      .send(std::string(testing::echoSelector), {std::string("after")}, echo.onReply());
  while (service_->received() < 2) std::this_thread::yield();
  EXPECT_TRUE(echoes(client(), "another peer")) << "served while the first waits";
  EXPECT_EQ(service_->received(), 3) << "two of the first peer's, one of the other's";
  // Its request was sent fourth on the first connection, so it still waits behind the third
  // hanging one.
  EXPECT_EQ(echo.done.count(), 0);
  service_->releaseHeld();
  ASSERT_TRUE(echo.done.waitFor());
  EXPECT_EQ(echo.values, std::vector<Value>{std::string("after")});
  EXPECT_EQ(service_->received(), 5);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(hung[i].done.waitFor());
  EXPECT_EQ(hung[2].done.count(), 0) << "the third is held in its turn";
  // A second release is needed because the third request was not yet held when the first one ran.
  service_->releaseHeld();
  EXPECT_TRUE(hung[2].done.waitFor());
}

TEST_F(ConnectionTest, TheServiceCallsBackTheCallersExportedObject) {
  listen();
  // Left unresumed so that the exported interface and object are in place before the service can
  // call back.
  const auto connection = client(std::nullopt, /*resume=*/false);
  auto sink = std::make_shared<EchoService>();
  connection->setExportedInterface(echoInterface());
  connection->setExportedObject(sink);
  connection->resume();
  EXPECT_TRUE(echoes(connection, "hello"));  // the service knows of a caller once it has spoken

  const auto back = delegate_->last();
  back->remoteObjectProxy().send(std::string(testing::noteSelector), {std::string("pushed")});
  Outcome outcome;
  // Also serves as a barrier: it follows the note on the same connection, so once it is answered
  // the note has been recorded.
  request(back, testing::echoSelector, {std::string("asked")}, outcome);
  EXPECT_EQ(outcome.values, std::vector<Value>{std::string("asked")});
  EXPECT_EQ(sink->notes(), std::vector<std::string>{"pushed"});
  // Only the caller's greeting counts here; the two calls in the other direction went to the sink.
  EXPECT_EQ(service_->received(), 1);
}

TEST_F(ConnectionTest, HandlersSeeTheirCallerAndOthersSeeNoCurrentConnection) {
  listen();
  const auto connection = client();
  Outcome whoami;
  request(connection, testing::whoamiSelector, {}, whoami);
  // Both ends are this process, so the caller's identity is the test's own. The extra parentheses
  // keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ(whoami.values, (std::vector<Value>{std::int32_t{::getpid()}, std::uint32_t{::geteuid()}, false}));
  // The test's thread is not handling a message, so it has no current connection.
  EXPECT_EQ(Connection::currentConnection(), nullptr);
  // The caller learns who serves it from the service's own bytes.
  EXPECT_EQ(connection->processIdentifier(), ::getpid());
  EXPECT_EQ(delegate_->last()->processIdentifier(), ::getpid());
}

TEST_F(ConnectionTest, CallerFailingTheRequirementIsRefusedBeforeAnyMessageIsHandled) {
  // Replaced before listen, which is when the listener takes its verifier.
  serverVerifier_ = std::make_shared<FakeVerifier>(/*accepts=*/false);
  delegate_->requirement = "anchor apple generic and identifier \"com.vek.app\"";
  // Held by shared pointers, along with their mutex, because the callback may run on a channel
  // thread and keeps its own hold on them.
  auto refusals = std::make_shared<std::vector<std::pair<std::int32_t, std::string>>>();
  auto refusalsMutex = std::make_shared<std::mutex>();
  listen({.onRefused = [refusals, refusalsMutex](const PeerIdentity& caller, const std::string& reason) {
    const std::lock_guard lock(*refusalsMutex);
    refusals->emplace_back(caller.pid, reason);
  }});
  const auto connection = client();
  Outcome outcome;
  request(connection, testing::echoSelector, {std::string("a")}, outcome);
  ASSERT_TRUE(outcome.error);
  // The caller learns only that the connection broke; the reason is given to the service's refusal
  // callback.
  EXPECT_EQ(outcome.error->code, ChannelErrorCode::interrupted);
  EXPECT_TRUE(delegate_->invalidated->waitFor());
  EXPECT_EQ(service_->received(), 0);
  EXPECT_EQ(serverVerifier_->lastRequirement(), *delegate_->requirement);
  const std::lock_guard lock(*refusalsMutex);
  EXPECT_EQ(*refusals, (std::vector<std::pair<std::int32_t, std::string>>{{::getpid(), "refused by the test"}}))
      << "the service hears whom it refused, and why";
}

TEST_F(ConnectionTest, CallerThatStartsRunningOtherCodeIsCutOff) {
  delegate_->requirement = "anchor apple generic";
  listen();
  const auto connection = client();
  EXPECT_TRUE(echoes(connection, "before"));
  // Changes the verifier the listener already holds, so the same process on the same connection
  // now appears to run another executable. The first echo passed, which shows that the caller is
  // looked at again after its first check.
  serverVerifier_->setExecutable({.device = 1, .inode = 2});
  Outcome after;
  request(connection, testing::echoSelector, {std::string("after")}, after);
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->code, ChannelErrorCode::interrupted);
  EXPECT_TRUE(delegate_->invalidated->waitFor());
  // Only the echo sent before the change was handled.
  EXPECT_EQ(service_->received(), 1);
}

TEST_F(ConnectionTest, CallerRequiringCodeTheServiceLacksNeverSeesItsReplies) {
  listen();
  for (const bool accepts : {true, false}) {
    SCOPED_TRACE(accepts);
    // Each client takes the verifier current at its creation, so a new one per round also starts
    // the verification count from zero.
    clientVerifier_ = std::make_shared<FakeVerifier>(accepts);
    const auto connection = client("anchor apple generic and identifier \"com.vek.ear.helper\"");
    Outcome outcome;
    request(connection, testing::echoSelector, {std::string("a")}, outcome);
    EXPECT_EQ(outcome.values.has_value(), accepts);
    if (!accepts) {
      ASSERT_TRUE(outcome.error);
      // Invalidated rather than interrupted: a service that fails the caller's requirement ends
      // the connection for good, with no reconnection to try.
      EXPECT_EQ(outcome.error->code, ChannelErrorCode::invalidated);
    }
    EXPECT_EQ(clientVerifier_->verifications(), 1);
  }
}

// Bytes no client of the interface would send; each must cost its sender the
// connection and nothing else.
TEST_F(ConnectionTest, MalformedOrForeignMessagesDropOnlyTheirConnection) {
  // Short, because the rows that stop within a header or body while the sender waits end only when
  // this limit passes.
  listen(ListenerOptions{.frameTimeout = std::chrono::milliseconds(200)});
  const auto wellBehaved = client();
  EXPECT_TRUE(echoes(wellBehaved, "first"));
  // Encodes a message without consulting an interface, which is what allows frames that a proper
  // client would refuse to send.
  const auto frame = [](const Message& m) { return testing::frameOf(m); };
  using Bytes8 = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Bytes8 bytes;
    bool keepOpen = false;  // sender waits instead of closing its end
  };
  // The first four bytes are the body's length, highest byte first. So 0x00400001 announces
  // 4,194,305 bytes, and 0, 0, 0, 100 announces 100 bytes of which only two follow. Rows that keep
  // the sender open require the service to hang up by itself.
  const Case cases[] = {
      {"length above the cap", {0x00, 0x40, 0x00, 0x01}, true},
      {"length 0", {0, 0, 0, 0}, true},
      {"body cut short, then closed", {0, 0, 0, 100, 0x94, 0x00}},
      {"body cut short, sender waits", {0, 0, 0, 100, 0x94, 0x00}, true},
      {"header cut short, sender waits", {0, 0}, true},
      {"not MessagePack", {0, 0, 0, 1, 0xc1}, true},
      {"not a message", {0, 0, 0, 1, 0x00}, true},
      {"unknown selector", frame(RequestMessage{.id = 1, .selector = "shutdown:reply:"}), true},
      {"wrong argument type", frame(RequestMessage{.id = 1, .selector = "echo:reply:", .arguments = {true}}), true},
      {"missing argument", frame(RequestMessage{.id = 1, .selector = "echo:reply:"}), true},
      {"absent value in a required slot",
       frame(RequestMessage{.id = 1, .selector = "echo:reply:", .arguments = {Absent{ValueType::text}}}), true},
      {"request sent one-way", frame(OneWayMessage{.selector = "echo:reply:", .arguments = {std::string("x")}}), true},
      {"one-way sent as a request", frame(RequestMessage{.id = 1, .selector = "note:", .arguments = {std::string("x")}}), true},
      {"reply to nothing", frame(ReplyMessage{.id = 42}), true},
      {"error to nothing", frame(ErrorMessage{.id = 42, .code = 1, .description = "x"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, since the well-behaved client's echo at the end of a row raises the
    // count by one.
    const std::int64_t before = service_->received();
    const base::UniqueFd raw = testing::connectGreeted(socketPath(directory_.path(), serviceName));
    ASSERT_TRUE(raw);
    ASSERT_TRUE(testing::sendAll(raw.get(), c.bytes));
    // Ends only the sending half, so the test can still read and see the service close its side.
    if (!c.keepOpen) ::shutdown(raw.get(), SHUT_WR);
    EXPECT_TRUE(testing::waitForClose(raw.get()));
    EXPECT_EQ(service_->received(), before);
    EXPECT_TRUE(echoes(wellBehaved, c.name));
  }
}

TEST_F(ConnectionTest, DescriptorsPassedByAPeerAreClosedAndCostItTheConnection) {
  listen();
  const base::UniqueFd raw = testing::connectGreeted(socketPath(directory_.path(), serviceName));
  ASSERT_TRUE(raw);
  // A perfectly valid echo request, so that the passed descriptor is the only reason for it to be
  // refused.
  const auto bytes = testing::frameOf(RequestMessage{.id = 1, .selector = "echo:reply:", .arguments = {std::string("x")}});
  const int passed = STDIN_FILENO;
  // Control data is raw bytes, so the descriptor's number is copied in its native form, as
  // SCM_RIGHTS expects.
  std::array<std::uint8_t, sizeof passed> data{};
  std::memcpy(data.data(), &passed, sizeof passed);
  ASSERT_TRUE(testing::sendWithControl(raw.get(), bytes, SCM_RIGHTS, data));
  EXPECT_TRUE(testing::waitForClose(raw.get()));
  EXPECT_EQ(service_->received(), 0);
}

TEST_F(ConnectionTest, ListenerClosesCallersBeyondItsLimitUnheard) {
  listen(ListenerOptions{.maxConnections = 1});
  const auto first = client();
  // The answered echo proves that the first caller occupies the only place before the second one
  // connects.
  EXPECT_TRUE(echoes(first, "first"));
  const base::UniqueFd second = testing::connectRaw(socketPath(directory_.path(), serviceName));
  ASSERT_TRUE(second);
  EXPECT_TRUE(testing::waitForClose(second.get()));
  first->invalidate();
  // The place is freed on the service's side, so the next caller must not be tried before that
  // side has ended.
  ASSERT_TRUE(delegate_->invalidated->waitFor());
  EXPECT_TRUE(echoes(client(), "third"));
}

TEST_F(ConnectionTest, ACallerNotCheckedInTimeIsCutUngreeted) {
  // Far longer than the limit of 100 ms set below, so the check is still running when time runs
  // out. The requirement is what makes the check take place.
  serverVerifier_->setDelay(std::chrono::milliseconds(1500));
  delegate_->requirement = "anchor apple generic";
  listen({.checkTimeout = std::chrono::milliseconds(100)});
  const base::UniqueFd raw = testing::connectRaw(socketPath(directory_.path(), serviceName));
  ASSERT_TRUE(raw);
  EXPECT_FALSE(testing::awaitGreeting(raw.get()));
  EXPECT_TRUE(delegate_->invalidated->waitFor());
  EXPECT_EQ(service_->received(), 0);
}

// The time limit is on writing a whole frame: a peer that reads a little now and
// then does not keep the service writing to it.
TEST_F(ConnectionTest, APeerThatReadsTooLittleIsCutOnceAFrameOutlastsTheStall) {
  // The reader below takes at most 1,024 bytes every 100 ms, so one block of 262,144 bytes would
  // need 256 reads, or over 25 seconds, against a limit of half a second.
  listen({.sendStall = std::chrono::milliseconds(500)});
  const base::UniqueFd raw = testing::connectGreeted(socketPath(directory_.path(), serviceName));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(testing::sendMessage(raw.get(), RequestMessage{.id = 1, .selector = "echo:reply:", .arguments = {std::string("x")}}));
  // Takes the echo's reply off the socket, and shows that the service has accepted the connection,
  // so last() has one to give.
  ASSERT_TRUE(testing::readMessage(raw.get()));
  const auto back = delegate_->last();
  std::atomic<bool> done{false};
  // Once this thread runs, the checks are EXPECT and not ASSERT: returning early would skip the
  // join, and destroying a thread not yet joined terminates the process.
  std::thread reader([fd = raw.get(), &done] {
    std::array<std::uint8_t, 1024> some{};
    while (!done && ::read(fd, some.data(), some.size()) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  Events failed;
  const auto proxy = back->remoteObjectProxyWithErrorHandler([&](const ChannelError&) { failed.add(); });
  const auto start = std::chrono::steady_clock::now();
  // Up to 10 MiB in all, to outgrow what the socket can buffer; stops early once a send is
  // reported as failed.
  for (int i = 0; i < 40 && failed.count() == 0; ++i) proxy.send(std::string(testing::deliverSelector), {Bytes(256 * 1024, 0x5A)});
  EXPECT_TRUE(delegate_->invalidated->waitFor());
  // Well before the peer's dribble could have taken a frame, let alone all of them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Set before the join so that the reader leaves its loop, and joined while the descriptor and
  // the flag it uses still exist.
  done = true;
  reader.join();
}

}  // namespace
}  // namespace vek::channel
