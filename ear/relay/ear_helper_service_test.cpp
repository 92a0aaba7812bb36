#include "ear/relay/ear_helper_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"
#include "base/testing/thread_limit.h"
#include "channel/listener.h"
#include "channel/testing/fake_verifier.h"
#include "channel/testing/test_support.h"
#include "ear/relay/relay_contract.h"
#include "ear/relay/relay_interfaces.h"
#include "ear/testing/frames.h"
#include "ear/testing/scripted_capture.h"

namespace vek::ear {
namespace {

using namespace std::chrono_literals;
using channel::Value;
using channel::testing::Events;
using testing::Bytes;
using testing::ScriptedCapture;

constexpr const char* requirement = "anchor apple generic and identifier \"com.vek.app\"";

// What reached the relay's sink.
class RecordingSink final : public VEKEarRelaySinkTarget {
 public:
  // Stores first and counts afterwards, so a test woken by delivered finds the buffer already in
  // the list. relayEnded keeps the same order.
  void deliver(std::vector<std::uint8_t> buffer) override {
    {
      const std::lock_guard guard(mutex_);
      buffers_.push_back(std::move(buffer));
    }
    delivered.add();
  }
  void relayEnded(std::string reason) override {
    {
      const std::lock_guard guard(mutex_);
      ended_ = std::move(reason);
    }
    endings.add();
  }
  // Returns a copy, because the thread that delivers may append while the test compares.
  std::vector<Bytes> buffers() const {
    const std::lock_guard guard(mutex_);
    return buffers_;
  }
  std::optional<std::string> ended() const {
    const std::lock_guard guard(mutex_);
    return ended_;
  }

  Events delivered;
  Events endings;

 private:
  mutable std::mutex mutex_;
  std::vector<Bytes> buffers_;
  std::optional<std::string> ended_;
};

// What the service journaled; the pump thread writes too.
class RecordingJournal {
 public:
  base::Journal journal() {
    return [this](const base::JournalEntry& entry) {
      const std::lock_guard guard(mutex_);
      entries_.push_back(entry);
    };
  }
  std::vector<base::JournalEntry> entries() const {
    const std::lock_guard guard(mutex_);
    return entries_;
  }
  void clear() {
    const std::lock_guard guard(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<base::JournalEntry> entries_;
};

// The entry of a relay that could not be set up.
base::JournalEntry setupFailed(const std::string& reason) {
  return {.priority = base::LogPriority::error,
          .message = "relay not started: " + reason,
          .fields = {{"VEK_EVENT", "relay-setup-failed"}, {"VEK_DETAIL", reason}}};
}

struct StartAnswer {
  bool ok = false;
  std::optional<std::string> message;
  friend bool operator==(const StartAnswer&, const StartAnswer&) = default;
};

// A buffer of `records` small frames.
Bytes bufferOf(std::size_t records) {
  return testing::captureBuffer(std::vector<Bytes>(records, testing::tcpFrame(64)));
}

// True once no pump thread is left (a bounded wait; a guard, not a measurement).
bool pumpsEnd(const VEKEarHelperService& service) {
  // At least three seconds of waiting in all, well beyond the service's one-second read time-out.
  for (int i = 0; i < 3000 && service.pumpThreads() != 0; ++i) std::this_thread::sleep_for(1ms);
  return service.pumpThreads() == 0;
}

// A capture whose first device's first read is held until the test lets it go and
// then gives `late`: a read in flight across a stop and the next start. Every other
// call goes to the scripted capture; devices get descriptors of their own.
class HeldReadCapture final : public BPFSyscalls {
 public:
  HeldReadCapture(std::shared_ptr<ScriptedCapture> scripted, Bytes late)
      : scripted_(std::move(scripted)), late_(std::move(late)) {}

  // True once the held read has begun (bounded wait).
  bool waitUntilHeld() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, 30s, [&] { return held_; });
  }
  void release() {
    const std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  int openDevice(int index) override {
    if (scripted_->openDevice(index) < 0) return -1;
    const std::lock_guard guard(mutex_);
    return firstDevice + opened_++;
  }
  int ioctl(int fd, std::uint32_t request, void* arg) override { return scripted_->ioctl(fd, request, arg); }
  ssize_t read(int fd, std::uint8_t* buffer, std::size_t size) override {
    {
      std::unique_lock guard(mutex_);
      if (fd == firstDevice && !held_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return released_; });
        const std::size_t n = std::min(size, late_.size());
        std::memcpy(buffer, late_.data(), n);
        return static_cast<ssize_t>(n);
      }
    }
    return scripted_->read(fd, buffer, size);
  }
  void close(int fd) override { scripted_->close(fd); }

 private:
  static constexpr int firstDevice = 40;
  const std::shared_ptr<ScriptedCapture> scripted_;
  const Bytes late_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int opened_ = 0;
  bool held_ = false;
  bool released_ = false;
};

// The service called directly, as the program's own code would: no connection,
// so the caller is "absent" and owns the relay it starts.
class EarHelperServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<VEKEarHelperService> make(std::optional<std::string> required = requirement) {
    auto made = VEKEarHelperService::create(
        std::move(required), [this] { return interface_; }, [] { return true; },
        [sys = sys_] { return std::make_shared<BPFDevice>(sys); }, journal_.journal(), [this] { return now_.load(); });
    made->setSinkOverride(sink_);
    return made;
  }

  // The reply runs inside the call, which is why capturing locals by reference works. The count
  // catches a reply that is missing or given twice.
  StartAnswer start() {
    StartAnswer answer;
    int calls = 0;
    service_->startRelay([&](bool ok, std::optional<std::string> message) {
      answer = {ok, std::move(message)};
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    return answer;
  }
  std::pair<std::uint32_t, std::uint32_t> counters() {
    std::pair<std::uint32_t, std::uint32_t> answer;
    service_->relayCounters([&](std::uint32_t received, std::uint32_t dropped) { answer = {received, dropped}; });
    return answer;
  }
  void stop() {
    int calls = 0;
    service_->stopRelay([&] { ++calls; });
    EXPECT_EQ(calls, 1);
  }
  void TearDown() override {
    // Waits for the pumps while the fixture's members still exist, since the clock lambda reads
    // now_ from the pump thread.
    if (service_) service_->shutdown();
  }

  std::string interface_ = "vek0";
  std::atomic<RelayGovernor::Clock::time_point> now_{RelayGovernor::Clock::time_point() + 1000h};
  std::shared_ptr<ScriptedCapture> sys_ = std::make_shared<ScriptedCapture>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  RecordingJournal journal_;
  std::shared_ptr<VEKEarHelperService> service_ = make();
};

TEST_F(EarHelperServiceTest, StartsOnceAndForwardsBuffersUnchangedUntilStopped) {
  EXPECT_EQ(start(), (StartAnswer{true, std::nullopt}));
  EXPECT_EQ(start(), (StartAnswer{true, std::nullopt})) << "the owner starting again";
  EXPECT_EQ(service_->pumpThreads(), 1);
  EXPECT_EQ(sys_->opens(), 1);
  EXPECT_EQ(sys_->boundInterface(), "vek0");
  EXPECT_TRUE(sys_->promiscuous());

  const std::vector<Bytes> sent = {bufferOf(1), bufferOf(3), bufferOf(2)};
  for (const auto& buffer : sent) sys_->queue(buffer);
  ASSERT_TRUE(sink_->delivered.waitFor(3));
  EXPECT_EQ(sink_->buffers(), sent);

  stop();
  EXPECT_TRUE(pumpsEnd(*service_));
  EXPECT_EQ(sys_->closes(), 1);
  EXPECT_EQ(sink_->ended(), std::nullopt) << "a stop sends no notice";
  EXPECT_TRUE(journal_.entries().empty()) << "nor is it a failure";
  stop();  // not running: acknowledged all the same

  std::int64_t version = 0;
  service_->protocolVersion([&](std::int64_t v) { version = v; });
  EXPECT_EQ(version, 2);
}

TEST_F(EarHelperServiceTest, ASetupFailureSaysWhyAndLeavesTheServiceIdle) {
  struct Case {
    const char* name;
    std::string interface;
    int openError;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"every device busy", "vek0", EBUSY, "capture setup failed: noFreeDevice(errno: 16)"},
      {"a name the device refuses", "name with space", 0, "capture setup failed: badInterfaceName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interface_ = c.interface;
    sys_->openError = c.openError;
    journal_.clear();
    EXPECT_EQ(start(), (StartAnswer{false, c.message}));
    EXPECT_EQ(service_->pumpThreads(), 0);
    EXPECT_EQ(journal_.entries(), std::vector<base::JournalEntry>{setupFailed(c.message)});
  }
  interface_ = "vek0";
  sys_->openError = 0;
  journal_.clear();
  EXPECT_EQ(start(), (StartAnswer{true, std::nullopt})) << "the next start works";
  EXPECT_TRUE(journal_.entries().empty()) << "a relay that starts is no failure";
}

// No thread to be had for the pump: the start fails as a failed set-up does, the
// device is closed, and the helper serves on.
TEST_F(EarHelperServiceTest, NoThreadForThePumpIsASetupFailure) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends threads late: one of the fixture's, still counted when
  // the limit is taken, leaves room for the pump once it is gone.
  GTEST_SKIP() << "the thread limit cannot be held exactly under ThreadSanitizer";
#endif
  StartAnswer answer;
  {
    auto limit = base::testing::ThreadLimit::impose();
    if (!limit) GTEST_SKIP() << limit.error();
    answer = start();
  }
  const std::string reason = "capture setup failed: threadFailed(errno: " + std::to_string(EAGAIN) + ")";
  EXPECT_EQ(answer, (StartAnswer{false, reason}));
  EXPECT_EQ(journal_.entries(), std::vector<base::JournalEntry>{setupFailed(reason)});
  EXPECT_EQ(service_->pumpThreads(), 0);
  EXPECT_EQ(sys_->closes(), 1);
  EXPECT_EQ(counters(), (std::pair<std::uint32_t, std::uint32_t>{0, 0})) << "no relay running";
  EXPECT_TRUE(start().ok) << "the next start works";
}

// A stop followed at once by a start, while the old pump's read is still in
// flight: what that read brings belongs to no run. It reaches no sink and takes
// nothing of the new run's window, which still admits its full 64 buffers.
TEST_F(EarHelperServiceTest, AReadInFlightAcrossAStopAndAStartBelongsToNoRun) {
  const auto held = std::make_shared<HeldReadCapture>(sys_, bufferOf(5));
  service_ = VEKEarHelperService::create(
      requirement, [] { return std::string("vek0"); }, [] { return false; },
      [held] { return std::make_shared<BPFDevice>(held); }, journal_.journal(), [this] { return now_.load(); });
  service_->setSinkOverride(sink_);

  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(held->waitUntilHeld());
  stop();
  ASSERT_TRUE(start().ok) << "a new run at once";
  held->release();
  for (int i = 0; i < 3000 && service_->pumpThreads() != 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(service_->pumpThreads(), 1) << "the old pump has ended";

  for (int i = 0; i < 64; ++i) sys_->queue(bufferOf(1));
  ASSERT_TRUE(sys_->waitUntilHandled());
  const auto delivered = sink_->buffers();
  EXPECT_EQ(delivered.size(), 64U);
  EXPECT_TRUE(std::all_of(delivered.begin(), delivered.end(), [](const Bytes& b) { return b == bufferOf(1); }))
      << "the late buffer reached the new run's sink";
  EXPECT_EQ(counters().second, 0U) << "nothing shed";
}

TEST_F(EarHelperServiceTest, AReadFailureTellsTheSinkAndEndsTheRelay) {
  ASSERT_TRUE(start().ok);
  sys_->queueFailure(EIO);
  ASSERT_TRUE(sink_->endings.waitFor());
  EXPECT_EQ(sink_->ended(), "read failed: readFailed(errno: 5)");
  EXPECT_EQ(journal_.entries(), (std::vector<base::JournalEntry>{
                                    {.priority = base::LogPriority::warning,
                                     .message = "relay ended: read failed: readFailed(errno: 5)",
                                     .fields = {{"VEK_EVENT", "relay-read-failed"},
                                                {"VEK_DETAIL", "read failed: readFailed(errno: 5)"}}}}))
      << "journaled before the owner is told";
  EXPECT_TRUE(pumpsEnd(*service_));
  EXPECT_EQ(sys_->closes(), 1);
  EXPECT_TRUE(start().ok) << "idle again";
}

TEST_F(EarHelperServiceTest, BuffersOverTheCapAreShedAndTheirFramesCounted) {
  sys_->stats = {.received = 500, .dropped = 7};
  // The scripted statistics are already set, but no device is open to ask, so both counts are
  // zero.
  EXPECT_EQ(counters(), (std::pair<std::uint32_t, std::uint32_t>{0, 0})) << "no device";
  ASSERT_TRUE(start().ok);
  for (int i = 0; i < 70; ++i) sys_->queue(bufferOf(3));
  ASSERT_TRUE(sys_->waitUntilHandled());
  EXPECT_EQ(sink_->buffers().size(), 64U);
  // Of 70 buffers 64 pass and 6 are shed, at 3 frames each 18; with the device's own 7 the dropped
  // count is 25.
  EXPECT_EQ(counters(), (std::pair<std::uint32_t, std::uint32_t>{500, 7 + 6 * 3}));

  // One second on, the governor opens a new window, and the next buffer becomes the 65th
  // delivered.
  now_ = now_.load() + 1s;
  sys_->queue(bufferOf(1));
  ASSERT_TRUE(sink_->delivered.waitFor(65)) << "a new window admits again";

  stop();
  // With the device gone its 500 and 7 vanish from the answer, while the service's own 18 remain.
  EXPECT_EQ(counters(), (std::pair<std::uint32_t, std::uint32_t>{0, 18})) << "shed frames outlive the relay";
}

TEST_F(EarHelperServiceTest, FullBuffersHitTheByteCapFirst) {
  ASSERT_TRUE(start().ok);
  Bytes full = bufferOf(1);
  full.resize(262144);  // padding past the last record, as a device's buffer may hold
  for (int i = 0; i < 40; ++i) sys_->queue(full);
  ASSERT_TRUE(sys_->waitUntilHandled());
  // 32 buffers of 262144 bytes make 8388608 bytes, and the next one is refused although the limit
  // of 64 buffers is still far off.
  EXPECT_EQ(sink_->buffers().size(), 32U);
  // Eight buffers are shed with one record each. Frames are counted, not bytes, so the zero
  // padding adds nothing.
  EXPECT_EQ(counters().second, 8U);
}

// Through real connections on a private socket, with a code check that accepts
// everyone: ownership follows the connection that started the relay.
class EarHelperServiceConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which is why that checks its pointers before using them.
    if (::geteuid() != 0) GTEST_SKIP() << "the runtime folder must be owned by root: run the tests as root";
  }
  void TearDown() override {
    // Clients and listener go first, so that no new start arrives once shutdown has begun to wait
    // for the pumps.
    for (const auto& c : clients_) c->invalidate();
    if (listener_) listener_->invalidate();
    if (service_) service_->shutdown();
  }

  void listen(std::optional<std::string> required = requirement) {
    service_ = VEKEarHelperService::create(
        std::move(required), [] { return std::string("vek0"); }, [] { return false; },
        [sys = sys_] { return std::make_shared<BPFDevice>(sys); }, [](const base::JournalEntry&) {});
    auto made = channel::Listener::withServiceName(
        std::string(VEKEarHelperContract::machServiceName),
        {.runtimeDirectory = directory_.path(), .verifier = verifier_, .activation = {}});
    ASSERT_TRUE(made) << made.error();
    listener_ = std::move(*made);
    listener_->setDelegate(service_);
    listener_->resume();
  }

  // A client that exports a sink recording into `sink`.
  std::shared_ptr<channel::Connection> client(const std::shared_ptr<RecordingSink>& sink) {
    // Mirrors the helper's side: the relay service is the remote interface here, and the sink is
    // what gets exported.
    auto connection = channel::Connection::withServiceName(
        std::string(VEKEarHelperContract::machServiceName),
        {.runtimeDirectory = directory_.path(), .verifier = verifier_});
    connection->setRemoteObjectInterface(VEKEarRelayService::interface());
    connection->setExportedInterface(VEKEarRelaySink::interface());
    connection->setExportedObject(std::make_shared<channel::ExportedHandlers>(
        std::map<std::string, channel::ExportedHandlers::Handler, std::less<>>{
            {std::string(VEKEarRelaySink::deliver),
             [sink](std::vector<Value> arguments, channel::Reply) { sink->deliver(std::get<Bytes>(arguments[0])); }},
            {std::string(VEKEarRelaySink::relayEnded),
             [sink](std::vector<Value> arguments, channel::Reply) { sink->relayEnded(std::get<std::string>(arguments[0])); }},
        }));
    connection->resume();
    // Kept so that TearDown can invalidate each client, even when a test ends early.
    clients_.push_back(connection);
    return connection;
  }

  // None means that no answer came, which is how a refused connection shows. An empty list is an
  // answer without values, as stopRelay gives.
  static std::optional<std::vector<Value>> ask(const std::shared_ptr<channel::Connection>& connection,
                                               std::string_view selector) {
    channel::testing::Outcome outcome;
    channel::testing::request(connection, selector, {}, outcome);
    const std::lock_guard guard(outcome.mutex);
    return outcome.values;
  }
  static std::optional<std::vector<Value>> started(const std::shared_ptr<channel::Connection>& connection) {
    return ask(connection, VEKEarRelayService::startRelay);
  }

  base::testing::TempFolder directory_{"vek-ear-helper"};
  std::shared_ptr<channel::testing::FakeVerifier> verifier_ = std::make_shared<channel::testing::FakeVerifier>();
  std::shared_ptr<ScriptedCapture> sys_ = std::make_shared<ScriptedCapture>();
  std::shared_ptr<VEKEarHelperService> service_;
  std::unique_ptr<channel::Listener> listener_;
  std::vector<std::shared_ptr<channel::Connection>> clients_;
};

// A start's answer has two values even on success: the missing message travels as an absent text,
// not as a shorter list.
const std::vector<Value> startedOK = {true, channel::Absent{channel::ValueType::text}};

TEST_F(EarHelperServiceConnectionTest, OneConnectionOwnsTheRelayUntilItGoes) {
  listen();
  auto sinkA = std::make_shared<RecordingSink>();
  auto sinkB = std::make_shared<RecordingSink>();
  const auto a = client(sinkA);
  const auto b = client(sinkB);

  EXPECT_EQ(started(a), startedOK);
  EXPECT_EQ(started(b), (std::vector<Value>{false, std::string("relay already owned by another client")}));
  EXPECT_EQ(ask(b, VEKEarRelayService::stopRelay), std::vector<Value>{}) << "acknowledged, and ignored";
  sys_->queue(bufferOf(2));
  // Delivery to A after B's stop request proves that the request changed nothing.
  ASSERT_TRUE(sinkA->delivered.waitFor());
  EXPECT_EQ(sinkA->buffers(), std::vector<Bytes>{bufferOf(2)});
  EXPECT_EQ(ask(b, VEKEarRelayService::protocolVersion), std::vector<Value>{std::int64_t{2}});

  a->invalidate();
  EXPECT_TRUE(pumpsEnd(*service_)) << "the owner's going ends its relay";
  EXPECT_EQ(sys_->closes(), 1);
  // B was refused while A owned the relay; now that A's identity is cleared, the same request
  // succeeds.
  EXPECT_EQ(started(b), startedOK);
  sys_->queueFailure(EIO);
  ASSERT_TRUE(sinkB->endings.waitFor());
  EXPECT_EQ(sinkB->ended(), "read failed: readFailed(errno: 5)");
  EXPECT_EQ(sinkB->buffers().size(), 0U);
  // A keeps its one buffer and gets nothing from B's relay, so sinks follow the current owner.
  EXPECT_EQ(sinkA->buffers().size(), 1U);
}

TEST_F(EarHelperServiceConnectionTest, WithoutAUsableRequirementEveryCallerIsRefused) {
  // One case has no requirement at all, the other a text with an unclosed parenthesis, which does
  // not parse.
  for (const std::optional<std::string>& required : {std::optional<std::string>(), std::optional<std::string>("anchor (")}) {
    SCOPED_TRACE(required.value_or("none"));
    listen(required);
    const auto caller = client(std::make_shared<RecordingSink>());
    EXPECT_EQ(started(caller), std::nullopt);
    // The refusal comes before any message is handled, so no device was opened.
    EXPECT_EQ(sys_->opens(), 0);
    // The next round listens under the same service name in the same folder, so this listener has
    // to go first.
    listener_->invalidate();
    listener_.reset();
  }
}

}  // namespace
}  // namespace vek::ear
