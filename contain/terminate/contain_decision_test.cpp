/*
 * Runs decide against a fake world, a struct whose fields are both the answers the environment
 * gives and the record of what it was asked to do. Its functions read those fields when called, so
 * a change made in the middle of a decision is seen by the next call. Each row of the main test
 * alters that world or the request and compares result, message, log events and signal; further
 * tests look at the log text, the limiter over several requests and a state file that cannot be
 * written. The limiter is the real one, working in a temporary folder.
 */
#include "contain/terminate/contain_decision.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/temp_tree.h"
#include "contain/service/contain_contract.h"

namespace vek::contain {
namespace {

using base::testing::runningUID;
using base::testing::TempTree;
using std::chrono::system_clock;

// Three different pids above 1, so the system, own-pid and caller checks stay quiet unless a case
// makes two of them equal.
constexpr std::int32_t target = 4242;
constexpr std::int32_t caller = 777;
constexpr std::int32_t self = 55;
const std::string targetPath = "/opt/acme/bin/listener";
const std::string em = "\u2014";

// A world with one passing target; each case changes what it needs.
struct World {
  // An allowed port is one whose listener is left alone: the list holds 22 and the request names
  // 8080, so the default request gets past the port check.
  ContainPolicy::Load policy = ContainPolicy::Load::armedWith({.armed = true, .allowedPorts = {22}, .maxPer10Min = 3, .maxPerDay = 10});
  std::set<std::string> localIPs = {"192.168.1.5"};
  // The three user ids are not 0, and the start time and path equal those of the request below, so
  // neither the root check nor the identity match objects.
  std::optional<ContainProcIdentity> identity =
      ContainProcIdentity{.pid = target, .uid = 501, .ruid = 501, .svuid = 501, .startSec = 1700000000, .startUsec = 12, .flags = 0, .comm = "listener"};
  std::optional<std::string> path = targetPath;
  std::optional<std::vector<std::string>> argv = std::vector<std::string>{targetPath, "--serve"};
  bool listens = true;
  // Present but with no flag set: the signature was read and marks nobody special. An absent value
  // would be refused as unreadable instead.
  std::optional<ContainSigningFacts> signing = ContainSigningFacts{};
  std::optional<std::string> home = "/home/alice";
  bool auditWorks = true;
  std::int32_t termError = 0;
  // Runs once the rate state has been recorded, before the re-verification: what
  // may happen to the target meanwhile.
  std::function<void(World&)> afterRecord;

  // Observed.
  std::vector<std::string> events;  // event names, in order
  // Grows together with events, and only while auditWorks is true.
  std::vector<std::string> lines;
  std::vector<std::int32_t> signalled;
  bool recorded = false;

  // The functions keep a pointer to this World, so it has to outlive the Environment and stay
  // where it is.
  Environment environment() {
    return {
        .loadPolicy = [this] { return policy; },
        .localIPs = [this] { return localIPs; },
        .identity = [this](std::int32_t pid) { return pid == target ? identity : std::nullopt; },
        .path = [this](std::int32_t pid) { return pid == target ? path : std::nullopt; },
        .argv = [this](std::int32_t) { return argv; },
        .listens = [this](std::int32_t pid, std::int64_t port, const std::string& ip) {
          // Tied to one pid, port and address; a request for another endpoint finds no listener,
          // even with listens set.
          return pid == target && port == 8080 && ip == "192.168.1.5" && listens;
        },
        .signing = [this](std::int32_t) { return signing; },
        .homeDirectory = [this](std::uint32_t) { return home; },
        .audit = [this](const std::string& line) {
          // A failed write leaves no trace, which is why the case with the unwritable log expects
          // no events at all.
          if (!auditWorks) return false;
          lines.push_back(line);
          events.push_back(base::parseJSON(line)->at("event").get<std::string>());
          return true;
        },
        .pin = [this](std::int32_t pid) -> std::optional<ProcessPin> {
          recorded = true;
          // decide pins right after the rate record and before it reads the identity again, so
          // this is the point where a case can change the process between the two looks.
          if (afterRecord) afterRecord(*this);
          // Looks at identity after the hook, so a process the hook has removed cannot be held.
          if (pid != target || !identity) return std::nullopt;
          return ProcessPin{pid, {}};
        },
        .sendTerm = [this](const ProcessPin& pin) {
          // Noted before the error is returned, so a signal that fails still counts as one that
          // was tried.
          signalled.push_back(pin.pid);
          return termError;
        },
        .selfPID = self,
        .readWitness = [] { return StateFileBytes(base::Unexpected(ENOENT)); },
        .writeWitness = [](const std::vector<std::uint8_t>&) { return false; },
        .now = [] { return system_clock::now(); },
    };
  }
};

const CloseListenerRequest request{
    .ip = "192.168.1.5", .port = 8080, .pid = target, .expectedPath = targetPath, .startSec = 1700000000, .startUsec = 12, .callerPID = caller};

class DecisionTest : public ::testing::Test {
 protected:
  // The clock stands still, so the requests of one test fall on the same instant and no time
  // window can run out between them. The path is taken as it stands at the call; a test that
  // changes statePath must do so first.
  ContainRateLimiter limiter() {
    return ContainRateLimiter(statePath, runningUID(), [] { return system_clock::time_point() + std::chrono::hours(480000); }, [] { return 100; });
  }
  // Has to be declared before dir and statePath, whose initialisers use it.
  TempTree tree;
  std::string dir = tree.folder("vek");
  std::string statePath = tree.path("vek/contain.state");
};

TEST_F(DecisionTest, EveryStepInItsOrderWithItsTextAndLogLines) {
  struct Case {
    const char* name;
    std::function<void(World&, CloseListenerRequest&)> change;
    std::pair<VEKContainResult, std::string> expected;
    std::vector<std::string> events;
    // Whether sendTerm was called, not whether it worked: the row with the failing signal has
    // true.
    bool signalled;
  };
  const std::string killedMessage = "SIGTERM sent to pid 4242 (" + targetPath + ") on 192.168.1.5:8080";
  const std::string ownTeam = "signed by VEK's own team " + std::string(VEKContainContract::teamID);
  const std::string unaudited = "audit log not writable " + em + " refusing (no unaudited kill)";
  const std::string changed = "process changed between checks " + em + " not signalled";
  // The event list shows how far a row got: a stop before the intent leaves one event, a stop
  // after it two, and a log that takes no lines none.
  const std::vector<Case> cases = {
      {"every check passes", [](World&, CloseListenerRequest&) {}, {VEKContainResult::killed, killedMessage}, {"intent-kill", "killed"}, true},
      {"1 no policy", [](World& w, CloseListenerRequest&) { w.policy = ContainPolicy::Load::disarmed("policy missing"); },
       {VEKContainResult::disarmed, "disarmed: policy missing"}, {"disarmed"}, false},
      {"2 a protected port, before anything else is looked at",
       [](World& w, CloseListenerRequest& r) { r.port = 18789; w.identity.reset(); w.localIPs.clear(); },
       {VEKContainResult::refused, "port 18789 is protected (OpenClaw gateway)"}, {"refused"}, false},
      {"2 an allowed port", [](World&, CloseListenerRequest& r) { r.port = 22; },
       {VEKContainResult::refused, "port 22 is an allowed port in the policy"}, {"refused"}, false},
      {"4 not an address of this host", [](World& w, CloseListenerRequest&) { w.localIPs = {"10.0.0.1"}; },
       {VEKContainResult::refused, "192.168.1.5 is not an address of this Mac"}, {"refused"}, false},
      {"5 a system pid", [](World&, CloseListenerRequest& r) { r.pid = 1; }, {VEKContainResult::refused, "pid 1 is system"}, {"refused"}, false},
      {"6 the helper itself", [](World&, CloseListenerRequest& r) { r.pid = self; }, {VEKContainResult::refused, "own pid"}, {"refused"}, false},
      {"7 the caller itself", [](World&, CloseListenerRequest& r) { r.callerPID = target; },
       {VEKContainResult::refused, "the requesting app itself"}, {"refused"}, false},
      {"8 gone", [](World& w, CloseListenerRequest&) { w.identity.reset(); },
       {VEKContainResult::stale, "process 4242 no longer exists"}, {"stale"}, false},
      {"9 root's", [](World& w, CloseListenerRequest&) { w.identity->svuid = 0; },
       {VEKContainResult::refused, "root-owned process (never killed)"}, {"refused"}, false},
      {"10 reused pid", [](World& w, CloseListenerRequest&) { w.identity->startUsec = 13; },
       {VEKContainResult::stale, "start time changed (pid reused)"}, {"stale"}, false},
      {"11 not listening", [](World& w, CloseListenerRequest&) { w.listens = false; },
       {VEKContainResult::stale, "pid 4242 does not own an IPv4 TCP listener on 192.168.1.5:8080"}, {"stale"}, false},
      {"13 the product's own code", [](World& w, CloseListenerRequest&) { w.signing = ContainSigningFacts{.vekTeam = true}; },
       {VEKContainResult::refused, ownTeam}, {"refused"}, false},
      {"13 a tool in the user's home", [](World& w, CloseListenerRequest& r) {
         // The live and the expected path move together, so the identity match still passes and
         // the request gets as far as the deny rules.
         w.path = "/home/alice/.openclaw/tools/x";
         r.expectedPath = *w.path;
       },
       {VEKContainResult::refused, "OpenClaw tool (/home/alice/.openclaw/tools/)"}, {"refused"}, false},
      {"15 the audit log cannot be written", [](World& w, CloseListenerRequest&) { w.auditWorks = false; },
       {VEKContainResult::error, unaudited}, {}, false},
      {"17 gone before the signal",
       [](World& w, CloseListenerRequest&) { w.afterRecord = [](World& now) { now.identity.reset(); }; },
       {VEKContainResult::stale, changed}, {"intent-kill", "stale"}, false},
      {"17 listening no more",
       [](World& w, CloseListenerRequest&) { w.afterRecord = [](World& now) { now.listens = false; }; },
       {VEKContainResult::stale, changed}, {"intent-kill", "stale"}, false},
      {"18 dry run", [](World& w, CloseListenerRequest&) {
         // The same port and limits as the default policy, so dryRun alone makes the difference.
         w.policy = ContainPolicy::Load::armedWith({.armed = true, .allowedPorts = {22}, .maxPer10Min = 3, .maxPerDay = 10, .dryRun = true});
       },
       {VEKContainResult::killed, "dry-run: every check passed for pid 4242 on 192.168.1.5:8080; NO signal sent"},
       {"intent-dry-run", "killed"}, false},
      {"19 the signal fails", [](World& w, CloseListenerRequest&) { w.termError = ESRCH; },
       {VEKContainResult::error, "kill(SIGTERM) failed errno 3"}, {"intent-kill", "error"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    // A copy, because cases edit it and the shared request must stay intact for the other rows and
    // tests.
    CloseListenerRequest r = request;
    c.change(world, r);
    // Each case gets its own state file. With a shared one, the action recorded for port 8080 by
    // an earlier row would turn later rows into rate-limited ones.
    const TempTree fresh;
    statePath = fresh.folder("vek") + "/contain.state";
    auto rates = limiter();
    EXPECT_EQ(decide(world.environment(), rates, r), (ContainDecision{c.expected.first, c.expected.second}));
    EXPECT_EQ(world.events, c.events);
    EXPECT_EQ(world.signalled.size(), c.signalled ? 1U : 0U);
    // The rate state counts an attempt from the moment its intent is logged.
    const bool intended = !c.events.empty() && c.events.front().starts_with("intent");
    // The signal plays no part in this count: the dry run and the rows that go stale after their
    // intent have one port recorded as well.
    EXPECT_EQ(rates.state().portsThisBoot.size(), intended ? 1U : 0U);
  }
}

TEST_F(DecisionTest, EveryLineNamesTheRequest) {
  World world;
  auto rates = limiter();
  ASSERT_EQ(decide(world.environment(), rates, request).result, VEKContainResult::killed);
  ASSERT_EQ(world.lines.size(), 2U);
  const auto intent = base::parseJSON(world.lines[0]);
  const auto outcome = base::parseJSON(world.lines[1]);
  const std::string r = "ip=192.168.1.5 port=8080 pid=4242 path=/opt/acme/bin/listener start=1700000000.12";
  EXPECT_EQ(intent->at("detail"), r);
  EXPECT_EQ(outcome->at("detail"), r + " :: SIGTERM sent to pid 4242 (/opt/acme/bin/listener) on 192.168.1.5:8080");
  EXPECT_EQ(outcome->at("caller"), caller);
  // Searches the raw line, since parsing turns escaped slashes back into plain ones and would hide
  // the difference.
  EXPECT_NE(world.lines[1].find("\\/opt\\/acme"), std::string::npos) << "slashes escaped";
}

TEST_F(DecisionTest, TheRateLimiterStopsASecondActionAndALatchStopsEverything) {
  World world;
  auto rates = limiter();
  ASSERT_EQ(decide(world.environment(), rates, request).result, VEKContainResult::killed);
  // One recorded action is below the policy's limits of 3 and 10, so neither of them explains this
  // stop.
  const auto second = decide(world.environment(), rates, request);
  EXPECT_EQ(second.result, VEKContainResult::rateLimited) << second.message;

  // A state file that cannot be read latches: every request is refused with it.
  tree.file("vek/contain.state", "not json");
  World other;
  CloseListenerRequest r = request;
  // A port with no action recorded, so the stop must come from the latch. The fake world has no
  // listener on 9090 either, and the answer is still not stale, which shows that the latch is
  // looked at first.
  r.port = 9090;
  const auto latched = decide(other.environment(), rates, r);
  EXPECT_EQ(latched.result, VEKContainResult::rateLimited);
  EXPECT_TRUE(latched.message.starts_with("latched: ")) << latched.message;
  EXPECT_TRUE(latched.message.ends_with(" " + em + " admin must re-arm")) << latched.message;
}

TEST_F(DecisionTest, AnUnwritableRateStateRefusesAfterTheIntentAndSignalsNothing) {
  World world;
  auto rates = limiter();
  // Puts a non-empty folder where the limiter's temporary file would go, process id included, so
  // no file can be created there. If the limiter's naming changes, this path has to follow.
  tree.folder("vek/contain.state.tmp." + std::to_string(::getpid()) + "/keep");  // every write fails
  EXPECT_EQ(decide(world.environment(), rates, request),
            (ContainDecision{VEKContainResult::error, "rate state not writable " + em + " refusing"}));
  // The intent stays in the log although nothing was signalled; the error line after it tells how
  // the attempt ended.
  EXPECT_EQ(world.events, (std::vector<std::string>{"intent-kill", "error"}));
  EXPECT_TRUE(world.signalled.empty());
}

TEST(ContainResult, LabelsAndRawValues) {
  const std::vector<std::string> labels = {"killed", "refused", "stale", "rate-limited", "disarmed", "error"};
  // Ties label, position in allCases and raw value to one index, so a result inserted in the
  // middle or moved fails here.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(VEKContainResults::label(VEKContainResults::allCases[i]), labels[i]);
    EXPECT_EQ(VEKContainResults::fromRaw(static_cast<std::int64_t>(i)), VEKContainResults::allCases[i]);
  }
  EXPECT_EQ(VEKContainResults::fromRaw(-1), std::nullopt);
  EXPECT_EQ(VEKContainResults::fromRaw(6), std::nullopt);
}

}  // namespace
}  // namespace vek::contain
