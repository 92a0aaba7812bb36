#include "contain/service/contain_helper_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/temp_folder.h"
#include "base/testing/temp_tree.h"
#include "channel/listener.h"
#include "channel/testing/fake_verifier.h"
#include "channel/testing/test_support.h"
#include "contain/service/contain_contract.h"
#include "contain/isolation/host_isolation.h"
#include "contain/service/contain_kill_service.h"
#include "contain/terminate/contain_paths.h"
#include "contain/testing/quiet_environment.h"

namespace vek::contain {
namespace {

using channel::Value;
using channel::testing::Outcome;
using channel::testing::request;
namespace Kill = VEKContainKillService;

// Exactly 36 characters long, so the log's shortening to 36 leaves it whole.
const std::string lineage = "8F14E45F-CEEA-467F-A9F3-2B7D8E1F0A11";

// Every effect recorded, the witness file kept in memory.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::optional<std::vector<std::uint8_t>> witness;
  bool witnessWritable = true;
  // The errno a read of the witness file answers instead of its bytes (0: none).
  int witnessReadError = 0;
  std::optional<std::vector<std::uint8_t>> quarantine;
  std::optional<std::vector<std::uint8_t>> isolation;
  std::vector<std::vector<std::string>> pfCalls;
  std::set<std::string> keptAside;  // state files kept aside, as <path>.damaged

  std::vector<std::string> events() {
    std::vector<std::string> names;
    for (const auto& line : allLines()) names.push_back(base::parseJSON(line)->at("event").get<std::string>());
    return names;
  }
  std::vector<std::string> allLines() {
    const std::lock_guard lock(mutex);
    return lines;
  }
  void setWitnessWritable(bool writable) {
    const std::lock_guard lock(mutex);
    witnessWritable = writable;
  }
  std::optional<std::vector<std::uint8_t>> witnessFile() {
    const std::lock_guard lock(mutex);
    return witness;
  }
  // No store, no error, nothing logged or kept aside.
  void resetWitness() {
    const std::lock_guard lock(mutex);
    witness.reset();
    witnessReadError = 0;
    lines.clear();
    keptAside.clear();
  }
  // The file's bytes from now on, or the error a read answers; forgets what was logged.
  void damageWitness(int error, std::vector<std::uint8_t> bytes) {
    const std::lock_guard lock(mutex);
    witnessReadError = error;
    witness = std::move(bytes);
    lines.clear();
  }
  std::set<std::string> keptAsideFiles() {
    const std::lock_guard lock(mutex);
    return keptAside;
  }
};

Environment environmentOf(const std::shared_ptr<Recorder>& recorder) {
  Environment environment = contain::testing::quietEnvironment();
  environment.audit = [recorder](const std::string& line) {
    const std::lock_guard lock(recorder->mutex);
    recorder->lines.push_back(line);
    return true;
  };
  environment.readWitness = [recorder] {
    const std::lock_guard lock(recorder->mutex);
    if (recorder->witnessReadError != 0) return StateFileBytes(base::Unexpected(recorder->witnessReadError));
    return contain::testing::stateFileOf(recorder->witness);
  };
  environment.writeWitness = [recorder](const std::vector<std::uint8_t>& bytes) {
    const std::lock_guard lock(recorder->mutex);
    if (!recorder->witnessWritable) return false;
    recorder->witness = bytes;
    return true;
  };
  environment.readQuarantine = [recorder] {
    const std::lock_guard lock(recorder->mutex);
    return contain::testing::stateFileOf(recorder->quarantine);
  };
  environment.writeQuarantine = [recorder](const std::vector<std::uint8_t>& bytes) {
    const std::lock_guard lock(recorder->mutex);
    recorder->quarantine = bytes;
    return true;
  };
  environment.arp = [] { return NeighbourTable{}; };
  environment.gateways = [] { return std::set<std::string>{"10.0.0.1"}; };
  environment.localMACs = [] { return std::set<std::string>{}; };
  environment.pfctl = [recorder](const std::vector<std::string>& arguments, const std::optional<std::string>&) {
    const std::lock_guard lock(recorder->mutex);
    recorder->pfCalls.push_back(arguments);
    return std::pair<std::int32_t, std::string>(0, "Token : 31\n");
  };
  environment.now = [] { return std::chrono::system_clock::now(); };
  environment.readIsolation = [recorder] {
    const std::lock_guard lock(recorder->mutex);
    return contain::testing::stateFileOf(recorder->isolation);
  };
  environment.writeIsolation = [recorder](const std::optional<std::vector<std::uint8_t>>& bytes) {
    const std::lock_guard lock(recorder->mutex);
    recorder->isolation = bytes;
    return true;
  };
  environment.keepAside = [recorder](const std::string& path) {
    const std::lock_guard lock(recorder->mutex);
    const bool now = recorder->keptAside.insert(path).second;
    return KeptAside{path + ".damaged", now};
  };
  return environment;
}

// The service behind a real listener on a private socket, with a code check that
// accepts everyone: what the proxy hands on, and what it answers itself.
class ContainServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs, which is why it
    // checks listener_ first.
    if (::geteuid() != 0) GTEST_SKIP() << "the runtime folder must be owned by root: run the tests as root";
  }
  void TearDown() override {
    // Clients are closed before the listener they are connected to.
    for (const auto& c : clients_) c->invalidate();
    if (listener_) listener_->invalidate();
  }

  // Kept apart from SetUp so that each test picks its requirement. An ASSERT failing in here
  // returns from serve() only, not from the test that called it.
  void serve(std::optional<std::string> requirement = "anchor apple generic") {
    service_ = VEKContainHelperService::create(
        std::move(requirement), environmentOf(recorder_),
        std::make_unique<ContainRateLimiter>(tree_.folder("vek") + "/contain.state", base::testing::runningUID(),
                                             ContainRateLimiter::systemClock(), [] { return 1; }));
    auto made = channel::Listener::withServiceName(std::string(VEKContainContract::machServiceName),
                                                   {.runtimeDirectory = directory_.path(), .verifier = verifier_, .activation = {}});
    ASSERT_TRUE(made) << made.error();
    listener_ = std::move(*made);
    // The delegate is set before resume(), so the first connection already finds the service to
    // decide on it.
    listener_->setDelegate(service_);
    listener_->resume();
  }

  // The connection is made on the first request and reused for the later ones, so a test can take
  // the service away while its client stays connected. The result is empty when no reply came, as
  // on a refused connection.
  std::optional<std::vector<Value>> ask(std::string_view selector, std::vector<Value> arguments = {}) {
    if (clients_.empty()) {
      auto connection = channel::Connection::withServiceName(std::string(VEKContainContract::machServiceName),
                                                             {.runtimeDirectory = directory_.path(), .verifier = verifier_});
      connection->setRemoteObjectInterface(Kill::interface());
      connection->resume();
      clients_.push_back(connection);
    }
    Outcome outcome;
    request(clients_.front(), selector, std::move(arguments), outcome);
    // The outcome is filled by the channel's callbacks, so its values are read under its own
    // mutex.
    const std::lock_guard lock(outcome.mutex);
    return outcome.values;
  }

  base::testing::TempFolder directory_{"vek-contain-service"};
  base::testing::TempTree tree_;
  std::shared_ptr<channel::testing::FakeVerifier> verifier_ = std::make_shared<channel::testing::FakeVerifier>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<VEKContainHelperService> service_;
  std::unique_ptr<channel::Listener> listener_;
  std::vector<std::shared_ptr<channel::Connection>> clients_;
};

std::vector<Value> okText(bool ok, std::string text) { return {ok, std::move(text)}; }

TEST_F(ContainServiceTest, TheProxyAttachesTheCallersIdentityAndAnswersEachRequestOnce) {
  serve();
  EXPECT_EQ(ask(Kill::protocolVersion), std::vector<Value>{std::int64_t{5}});
  // The caller's own pid comes from the connection, not from the request.
  const auto own = ask(Kill::closeListener, {std::string("10.0.0.1"), std::int64_t{8080}, std::int32_t{::getpid()},
                                             std::string("/x"), std::int64_t{1}, std::int32_t{0}});
  // Result 4 is the disarmed decision: the environment supplies no policy, so the request ends
  // before any process is signalled.
  EXPECT_EQ(own, (std::vector<Value>{std::int64_t{4}, std::string("disarmed: policy missing")}));
  const auto line = base::parseJSON(recorder_->allLines().back());
  EXPECT_EQ(line->at("caller"), ::getpid());

  // The witnessed generation moves through this sequence: 3 is stored, 2 is refused and leaves 3,
  // and the chained commit raises it to 4.
  EXPECT_EQ(ask(Kill::witnessCommit, {lineage, std::uint64_t{3}, false}), okText(true, "gen 3"));
  EXPECT_EQ(ask(Kill::witnessCommit, {lineage, std::uint64_t{2}, false}),
            okText(false, "generation 2 < witnessed 3 (never goes down)"));
  EXPECT_EQ(ask(Kill::witnessCommitChain, {lineage, std::uint64_t{4}, std::string(64, 'A'), std::string(64, 'b')}),
            okText(true, "gen 4 chained")) << "hashes are taken in any case";
  recorder_->setWitnessWritable(false);
  // Generation 5 would be accepted by the rules and fails only at the write, so the store still
  // holds 4.
  EXPECT_EQ(ask(Kill::witnessCommit, {lineage, std::uint64_t{5}, false}), okText(false, "witness not writable"));
  recorder_->setWitnessWritable(true);
  // A retirement passes with generation 0 although 4 is witnessed, so it is not held to the rule
  // that refused generation 2.
  EXPECT_EQ(ask(Kill::witnessCommit, {lineage, std::uint64_t{0}, true}), okText(true, "retired"));
  // Eight requests leave three lines: the version, the accepted commits and the failed write are
  // answered without being logged.
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"disarmed", "witness-refused", "witness-retire"}));
}

// A store that cannot be read or does not decode refuses every commit with the
// reason; it is never started again empty and written over, which would let a
// generation go down.
TEST_F(ContainServiceTest, UnreadableWitnessStoreRefusesCommitsAndStaysAsItIs) {
  serve();
  using Bytes = std::vector<std::uint8_t>;
  const std::string path(ContainPaths::witness);
  const std::string undecodable = path + " does not decode (kept as " + path +
                                  ".damaged): nothing is changed until an administrator repairs or removes " + path;
  struct Case {
    const char* name;
    int readError;                                // what the read answers instead, 0: the bytes
    std::function<Bytes(const Bytes&)> damage;    // the file's bytes after the good store's
    std::string refused;
    std::vector<std::string> events;
    std::set<std::string> keptAside;
  };
  const auto same = [](const Bytes& good) { return good; };
  const std::vector<Case> cases = {
      {"too large to read", EFBIG, same, "witness store over 4194304 bytes; left as it is",
       {"witness-refused", "witness-refused"}, {}},
      {"garbage bytes", 0, [](const Bytes&) { return Bytes{0x89, 'P', 'N', 'G', 0x00, 0xff, '{'}; }, undecodable,
       {"state-damaged", "witness-refused", "witness-refused"}, {path}},
      {"cut short", 0, [](const Bytes& good) { return Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)); },
       undecodable, {"state-damaged", "witness-refused", "witness-refused"}, {path}},
      {"JSON but not a store", 0, [](const Bytes&) { return Bytes{'{', '"', '5', '0', '1', '"', ':', '7', '}'}; }, undecodable,
       {"state-damaged", "witness-refused", "witness-refused"}, {path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->resetWitness();
    ASSERT_EQ(ask(Kill::witnessCommit, {lineage, std::uint64_t{3}, false}), okText(true, "gen 3"));
    recorder_->damageWitness(c.readError, c.damage(*recorder_->witnessFile()));
    const auto stored = recorder_->witnessFile();
    EXPECT_EQ(ask(Kill::witnessCommit, {lineage, std::uint64_t{2}, false}), okText(false, c.refused));
    EXPECT_EQ(ask(Kill::witnessCommitChain, {lineage, std::uint64_t{4}, std::string(64, 'a'), std::string(64, 'b')}),
              okText(false, c.refused));
    EXPECT_EQ(recorder_->witnessFile(), stored);
    EXPECT_EQ(recorder_->events(), c.events);
    EXPECT_EQ(recorder_->keptAsideFiles(), c.keptAside);
  }
}

TEST_F(ContainServiceTest, IsolationAndQuarantineGoThroughTheProxyWithTheCallersUid) {
  serve();
  // Nothing is isolated yet, so this is refused, and the event list at the end shows that the
  // refusal leaves no line.
  EXPECT_EQ(ask(Kill::releaseHost), okText(false, "not isolated"));
  EXPECT_EQ(ask(Kill::isolateHost, {std::string("10.0.0.5"), std::int64_t{5}}),
            okText(true, "isolated for 5 min; still reachable: 10.0.0.5"));
  const auto isolated = base::parseJSON(recorder_->allLines().back());
  // The request carried no uid, so the one logged here was attached from the connection.
  EXPECT_EQ(isolated->at("detail"), "uid=" + std::to_string(::geteuid()) + " allow=10.0.0.5 minutes=5");
  EXPECT_EQ(isolated->at("caller"), ::getpid());
  EXPECT_EQ(ask(Kill::releaseHost), okText(true, "released"));

  // Refused by its IP address, which is the one gateway of the environment.
  EXPECT_EQ(ask(Kill::quarantine, {std::string("10.0.0.1"), std::string("2:0:0:0:0:1"), std::int64_t{1}}),
            okText(false, "that is the router / default gateway \u2014 quarantining it would cut this Mac's network"));
  // The hardware address is given in short form and stored padded: 2:0:0:0:0:9 becomes
  // 02:00:00:00:00:09, as the state below shows.
  EXPECT_EQ(ask(Kill::quarantine, {std::string("10.0.0.9"), std::string("2:0:0:0:0:9"), std::int64_t{1}}),
            okText(true, "quarantined for 1 h"));
  const auto state = ask(Kill::quarantineSync);
  ASSERT_TRUE(state);
  EXPECT_NE(std::get<std::string>(state->at(0)).find("\"mac\": \"02:00:00:00:00:09\""), std::string::npos);
  // The IP text "x" matches nothing, so the entry is found by its hardware address alone.
  EXPECT_EQ(ask(Kill::releaseQuarantine, {std::string("x"), std::string("02:00:00:00:00:09")}), okText(true, "released"));
  EXPECT_EQ(ask(Kill::quarantineSync), std::vector<Value>{std::string("{\n  \"entries\": []\n}")});
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"isolate-on", "isolate-off", "quarantine-refused", "quarantine-on",
                                                           "quarantine-release"}));
}

// One caller that queued a hundred commits holds up another caller's by at most
// one of them: the queue takes callers in turn, each in the order its work came.
TEST_F(ContainServiceTest, TheQueueTakesCallersInTurn) {
  serve();
  std::mutex mutex;
  std::vector<std::string> answered;
  std::promise<void> release;
  // Everything below is queued while the queue is busy.
  service_->enqueue(100, [held = release.get_future().share()] { held.wait(); });
  const auto note = [&](std::string who) {
    return [&mutex, &answered, who](bool, const std::string&) {
      const std::lock_guard lock(mutex);
      answered.push_back(who);
    };
  };
  for (int i = 0; i < 100; ++i) service_->witness(501, lineage, std::uint64_t{1}, false, 100, note("flood"));
  service_->witness(0, lineage, std::uint64_t{1}, false, 200, note("admin"));
  service_->doSync(0, [&](const std::string&) { note("heartbeat")(true, ""); });
  release.set_value();
  service_->drain();
  ASSERT_EQ(answered.size(), 102U);
  const auto at = [&](const std::string& who) { return std::ranges::find(answered, who) - answered.begin(); };
  EXPECT_LE(at("admin"), 1);
  EXPECT_LE(at("heartbeat"), 2);
}

TEST_F(ContainServiceTest, HeartbeatsEndWhatIsDueAndKeepTheRest) {
  serve();
  ASSERT_EQ(ask(Kill::isolateHost, {std::string("10.0.0.5"), std::int64_t{5}}).value().at(0), Value(true));
  // An isolation whose time is up, as a helper restarted after it would find it.
  {
    // Replaces the fresh five-minute isolation with one that ended a second ago, so the test need
    // not wait for time to pass. The mutex is held because the service reads this field on its
    // queue.
    const std::lock_guard lock(recorder_->mutex);
    recorder_->isolation = VEKIsolation::encode({.allow = {"10.0.0.5"},
                                                 .until = std::chrono::system_clock::now() - std::chrono::seconds(1),
                                                 .uid = 0, .pfToken = "31"});
  }
  service_->quarantineHeartbeat();
  service_->isolationHeartbeat();
  // By the time this returns, the heartbeat's check has run and has queued the release behind it.
  service_->drain();
  service_->drain();  // the release is queued by the heartbeat's own step
  // Copied before the mutex is taken below, since allLines() locks it too and would otherwise
  // deadlock.
  const auto lines = recorder_->allLines();
  const auto off = base::parseJSON(lines.back());
  EXPECT_EQ(off->at("event"), "isolate-off");
  EXPECT_EQ(off->at("detail"), "expired");
  EXPECT_EQ(off->at("caller"), 0);
  const std::lock_guard lock(recorder_->mutex);
  EXPECT_EQ(recorder_->isolation, std::nullopt);
  // The token from the state file is handed back: pfctl -X drops the enable reference that the
  // token stands for.
  EXPECT_EQ(recorder_->pfCalls.back(), (std::vector<std::string>{"-X", "31"}));
}

TEST_F(ContainServiceTest, AServiceThatHasGoneAnswersForItself) {
  serve();
  // This request opens the connection, which has to happen while the listener still exists.
  ASSERT_EQ(ask(Kill::protocolVersion), std::vector<Value>{std::int64_t{5}});  // connected
  listener_->invalidate();
  listener_.reset();
  // With the listener gone as well, this drops the fixture's own reference, and the proxy's weak
  // one does not keep the service alive.
  service_.reset();
  // The version is a constant, so the proxy can still give it; the requests that need the service
  // get "service gone" instead, or "{}" for the quarantine state.
  EXPECT_EQ(ask(Kill::protocolVersion), std::vector<Value>{std::int64_t{5}});
  EXPECT_EQ(ask(Kill::closeListener, {std::string("10.0.0.1"), std::int64_t{8080}, std::int32_t{99}, std::string("/x"),
                                      std::int64_t{1}, std::int32_t{0}}),
            (std::vector<Value>{std::int64_t{5}, std::string("service gone")}));
  EXPECT_EQ(ask(Kill::witnessCommit, {lineage, std::uint64_t{1}, false}), okText(false, "service gone"));
  EXPECT_EQ(ask(Kill::quarantineSync), std::vector<Value>{std::string("{}")});
}

TEST_F(ContainServiceTest, WithoutAValidRequirementEveryCallerIsRefusedAndLogged) {
  serve(std::nullopt);
  // No reply at all, rather than an answer saying no: the connection is refused before any request
  // is served.
  EXPECT_EQ(ask(Kill::protocolVersion), std::nullopt);
  const auto lines = recorder_->allLines();
  // Asserted rather than expected, because front() on an empty list would be undefined.
  ASSERT_EQ(lines.size(), 1U);
  const auto line = base::parseJSON(lines.front());
  EXPECT_EQ(line->at("event"), "reject-connection");
  EXPECT_EQ(line->at("detail"), "no valid client requirement");
  EXPECT_EQ(line->at("caller"), ::getpid());
}

TEST_F(ContainServiceTest, DirectCallsCarryNoCallerIdentity) {
  serve();
  // The version and the refusal are answered inside the call itself, so their results can be read
  // at once, without draining.
  std::int64_t version = 0;
  service_->protocolVersion([&](std::int64_t v) { version = v; });
  EXPECT_EQ(version, 5);
  std::pair<bool, std::string> refused;
  service_->refuseWithoutCaller([&](bool ok, std::string text) { refused = {ok, text}; });
  EXPECT_EQ(refused, (std::pair<bool, std::string>{false, "no caller identity"}));
  std::pair<std::int64_t, std::string> decided;
  // Given callerPID 5, which the service replaces with -1.
  service_->closeListener({.ip = "10.0.0.1", .port = 8080, .pid = 5, .expectedPath = "/x", .startSec = 1, .startUsec = 0, .callerPID = 5},
                          [&](std::int64_t result, std::string message) { decided = {result, message}; });
  // The decision runs on the queue and writes to a local variable by reference, so it must have
  // finished before decided is read or goes out of scope.
  service_->drain();
  EXPECT_EQ(decided.first, 4);
  EXPECT_EQ(base::parseJSON(recorder_->allLines().back())->at("caller"), -1) << "the caller pid of a direct call";
}

}  // namespace
}  // namespace vek::contain
