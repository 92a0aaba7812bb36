#include "contain/isolation/isolation_operations.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "contain/isolation/host_isolation.h"
#include "contain/quarantine/quarantine_state.h"
#include "contain/testing/network_environment.h"

namespace vek::contain {
namespace {

using namespace std::chrono_literals;
using testing::enableCall;
using testing::flushCall;
using testing::loadCall;
using testing::PfCall;
using testing::referencesCall;
using testing::releaseCall;

const std::string anchor(VEKIsolation::anchor);

class IsolationOperationsTest : public ::testing::Test {
 protected:
  // Decodes the stored bytes, so the tests compare what a later request would read rather than
  // what was held in memory. A missing file and a damaged one both give none.
  std::optional<IsolationState> state() const {
    if (!world_.isolationFile) return std::nullopt;
    return VEKIsolation::decode(*world_.isolationFile);
  }
  testing::NetworkWorld world_;
  // Built from world_, so it has to be declared after it: members are initialised in order of
  // declaration. Changes a test makes to world_ later show through this environment.
  Environment env_ = testing::networkEnvironment(world_);
};

TEST_F(IsolationOperationsTest, IsolateLoadsEnablesWritesAndLogs) {
  EXPECT_EQ(IsolationOperations::isolate(env_, " 10.0.0.5, ,192.168.1.2 ", 15, 501, 77),
            (OperationReply{true, "isolated for 15 min; still reachable: 10.0.0.5, 192.168.1.2"}));
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{loadCall(anchor, VEKIsolation::rules({"10.0.0.5", "192.168.1.2"})), enableCall()}));
  EXPECT_EQ(state(), (IsolationState{.allow = {"10.0.0.5", "192.168.1.2"}, .until = world_.now + 15min, .uid = 501, .pfToken = "4242"}));
  EXPECT_EQ(world_.events(), std::vector<std::string>{"isolate-on"});
  EXPECT_EQ(world_.details(), std::vector<std::string>{"uid=501 allow=10.0.0.5,192.168.1.2 minutes=15"});
}

TEST_F(IsolationOperationsTest, RenewalKeepsTheTokenAndEnablesNoMore) {
  ASSERT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  world_.now += 10min;
  EXPECT_TRUE(IsolationOperations::isolate(env_, "10.0.0.6", 5, 502, 78).ok);
  EXPECT_EQ(world_.pfCalls.size(), 4U);
  EXPECT_EQ(world_.pfCalls.at(2), loadCall(anchor, VEKIsolation::rules({"10.0.0.6"})));
  EXPECT_EQ(world_.pfCalls.at(3), referencesCall()) << "the recorded token is still held";
  EXPECT_EQ(state(), (IsolationState{.allow = {"10.0.0.6"}, .until = world_.now + 5min, .uid = 502, .pfToken = "4242"}));
}

TEST_F(IsolationOperationsTest, RefusalIsLoggedWithTheFirst80CharactersAndChangesNothing) {
  const std::string allow = std::string(90, 'a');
  const auto reply = IsolationOperations::isolate(env_, allow, 5, 501, 77);
  EXPECT_EQ(reply, (OperationReply{false, allow + " is not an IPv4 address"}));
  EXPECT_TRUE(world_.pfCalls.empty());
  EXPECT_EQ(world_.events(), std::vector<std::string>{"isolate-refused"});
  EXPECT_EQ(world_.details(), std::vector<std::string>{"allow=" + std::string(80, 'a') + " minutes=5 :: " + reply.text});
}

TEST_F(IsolationOperationsTest, ToolRefusalLeavesTheIsolationInForceAlone) {
  ASSERT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  const auto before = world_.isolationFile;
  world_.loadStatus = 1;
  world_.loadOutput = "line 1: nope";
  EXPECT_EQ(IsolationOperations::isolate(env_, "10.0.0.6", 15, 501, 77),
            (OperationReply{false, "pf did not accept the rules: line 1: nope"}));
  EXPECT_EQ(world_.isolationFile, before);
  EXPECT_EQ(world_.events(), std::vector<std::string>{"isolate-on"});
  EXPECT_EQ(world_.pfCalls.size(), 3U);  // no enable after the refusal
}

TEST_F(IsolationOperationsTest, UnwritableStateUndoesTheStepAndAnswersFailure) {
  world_.isolationWritable = false;
  EXPECT_EQ(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77), (OperationReply{false, "isolation state not writable"}));
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{loadCall(anchor, VEKIsolation::rules({"10.0.0.5"})), enableCall(),
                                                 flushCall(anchor), releaseCall("4242")}));
  EXPECT_EQ(world_.isolationFile, std::nullopt);
  EXPECT_EQ(world_.events(), std::vector<std::string>{"isolate-error"});
}

TEST_F(IsolationOperationsTest, UnwritableRenewalPutsBackTheRulesOnRecordAndKeepsItsToken) {
  ASSERT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  const auto before = world_.isolationFile;
  world_.isolationWritable = false;
  world_.pfCalls.clear();
  EXPECT_FALSE(IsolationOperations::isolate(env_, "10.0.0.6", 15, 501, 77).ok);
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{loadCall(anchor, VEKIsolation::rules({"10.0.0.6"})), referencesCall(),
                                                 loadCall(anchor, VEKIsolation::rules({"10.0.0.5"}))}));
  EXPECT_EQ(world_.isolationFile, before);
}

// A step the tool gives no reference for filters nothing: it is answered as a
// failure and undone, so no isolation is left in force without its record nor
// recorded as if it were in force.
TEST_F(IsolationOperationsTest, NoReferenceFromTheToolIsAFailureAndTheStepIsUndone) {
  const std::string why = "pf did not enable the rules: vek-pfctl: filtering not turned on: nft: no";
  const std::string rules = VEKIsolation::rules({"10.0.0.5"});
  world_.enableOutput = "vek-pfctl: filtering not turned on: nft: no";
  EXPECT_EQ(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77), (OperationReply{false, why}));
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{loadCall(anchor, rules), enableCall(), flushCall(anchor)}));
  EXPECT_EQ(world_.isolationFile, std::nullopt);
  EXPECT_EQ(world_.details(), std::vector<std::string>{"uid=501 allow=10.0.0.5 minutes=15 :: " + why});

  // A renewal over a record whose reference is gone (a reboot not yet mended by
  // the heartbeat): the rules on record are put back and the record stays, for the
  // heartbeat to put in force.
  world_.enableOutput = "pf enabled\nToken : 4242\n";
  ASSERT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  const auto before = world_.isolationFile;
  world_.heldTokens.clear();
  world_.enableOutput = "vek-pfctl: filtering not turned on: nft: no";
  world_.pfCalls.clear();
  EXPECT_EQ(IsolationOperations::isolate(env_, "10.0.0.6", 5, 501, 77), (OperationReply{false, why}));
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{loadCall(anchor, VEKIsolation::rules({"10.0.0.6"})), referencesCall(),
                                                 enableCall(), loadCall(anchor, rules)}));
  EXPECT_EQ(world_.isolationFile, before);
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"isolate-error", "isolate-on", "isolate-error"}));
}

// Whatever keeps the isolation on record out of force reaches the log at every
// heartbeat: a hung or refusing tool, or no reference after a reboot. No reference
// is taken over rules the tool did not take.
TEST_F(IsolationOperationsTest, AHeartbeatThatCannotPutTheIsolationInForceSaysSo) {
  ASSERT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  const auto file = world_.isolationFile;
  world_.lines.clear();
  world_.pfCalls.clear();
  world_.heldTokens.clear();  // a reboot
  world_.loadStatus = -1;
  world_.loadOutput = "/usr/sbin/vek-pfctl did not finish within 10000 ms";
  EXPECT_FALSE(IsolationOperations::heartbeat(env_));
  EXPECT_EQ(world_.pfCalls, std::vector<PfCall>{loadCall(anchor, VEKIsolation::rules({"10.0.0.5"}))});
  world_.loadStatus = 0;
  world_.enableOutput = "vek-pfctl: /run/vek/pf-references.json is damaged";
  EXPECT_FALSE(IsolationOperations::heartbeat(env_));
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"isolate-error", "isolate-error"}));
  EXPECT_EQ(world_.details(),
            (std::vector<std::string>{"heartbeat :: pf did not accept the rules: /usr/sbin/vek-pfctl did not finish within 10000 ms",
                                      "heartbeat :: pf did not enable the rules: vek-pfctl: /run/vek/pf-references.json is damaged"}));
  EXPECT_EQ(world_.isolationFile, file) << "the record stays, for the next heartbeat";
}

TEST_F(IsolationOperationsTest, ReleaseGivesUpAndDeletesTheRecord) {
  EXPECT_EQ(IsolationOperations::release(env_, 77, "released"), (OperationReply{false, "not isolated"}));
  EXPECT_EQ(world_.pfCalls, std::vector<PfCall>{flushCall(anchor)}) << "emptied even without a record";
  EXPECT_TRUE(world_.lines.empty());
  ASSERT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  world_.pfCalls.clear();
  EXPECT_EQ(IsolationOperations::release(env_, 78, "released"), (OperationReply{true, "released"}));
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{flushCall(anchor), releaseCall("4242")}));
  EXPECT_EQ(world_.isolationFile, std::nullopt);
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"isolate-on", "isolate-off"}));
  EXPECT_EQ(world_.details().back(), "released");
}

// A record that does not decode is kept aside and logged once; it never ends the
// isolation by itself, and a release ends it whatever the record says.
TEST_F(IsolationOperationsTest, ADamagedRecordIsKeptAsideAndTheReleaseStillEndsTheIsolation) {
  const std::string path(VEKIsolation::statePath);
  const std::string kept = path + " does not decode (kept as " + path + ".damaged)";
  world_.isolationFile = std::vector<std::uint8_t>{'{'};
  EXPECT_FALSE(IsolationOperations::heartbeat(env_));
  EXPECT_FALSE(IsolationOperations::heartbeat(env_));
  EXPECT_TRUE(world_.pfCalls.empty()) << "the rules in force stay as they are";
  EXPECT_EQ(world_.isolationFile, std::vector<std::uint8_t>{'{'});
  EXPECT_EQ(IsolationOperations::release(env_, 77, "released"), (OperationReply{true, "released"}));
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{flushCall(anchor), referencesCall()}));
  EXPECT_EQ(world_.isolationFile, std::nullopt);
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"state-damaged", "isolate-off"}));
  EXPECT_EQ(world_.details(), (std::vector<std::string>{kept, "released :: " + kept}));

  world_.isolationFile = std::vector<std::uint8_t>{'x'};
  EXPECT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  EXPECT_EQ(world_.pfCalls.back(), enableCall()) << "a token in a damaged file is lost; a fresh one is taken";
}

// A damaged record that could not be kept aside (a full folder) is the only copy
// of what was lost: an isolate is refused and a release empties the anchor, both
// leaving the file as it is, and say so.
TEST_F(IsolationOperationsTest, ADamagedRecordThatCannotBeKeptAsideIsNeverWrittenOverNorRemoved) {
  const std::string path(VEKIsolation::statePath);
  const std::string damaged = path + " does not decode (could not be kept aside)";
  const std::vector<std::uint8_t> bytes{'{'};
  world_.isolationFile = bytes;
  world_.keepAsideFails = true;
  const std::string refusal = damaged + ": nothing is changed until an administrator repairs or removes " + path;
  EXPECT_EQ(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77), (OperationReply{false, refusal}));
  EXPECT_TRUE(world_.pfCalls.empty());
  EXPECT_EQ(world_.isolationFile, bytes);
  const std::string released =
      damaged + ": the rules are removed and the file is left as it is until an administrator repairs or removes " + path;
  EXPECT_EQ(IsolationOperations::release(env_, 77, "released"), (OperationReply{false, released}));
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{flushCall(anchor), referencesCall()}));
  EXPECT_EQ(world_.isolationFile, bytes);
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"state-damaged", "isolate-error", "state-damaged", "isolate-error"}));
  EXPECT_EQ(world_.details()[1], "uid=501 :: " + refusal);
  EXPECT_EQ(world_.details()[3], "released :: " + released);
}

// Over a damaged reference store the rules are gone, so the host is released; the
// reference the tool could not take back is logged.
TEST_F(IsolationOperationsTest, AReferenceTheToolCannotTakeBackIsLoggedAndTheHostReleased) {
  ASSERT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  world_.releaseStatus = 1;
  world_.referencesStatus = 1;
  world_.storeOutput = "vek-pfctl: /run/vek/pf-references.json is damaged";
  EXPECT_EQ(IsolationOperations::release(env_, 77, "released"), (OperationReply{true, "released"}));
  EXPECT_EQ(world_.isolationFile, std::nullopt);
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"isolate-on", "isolate-error", "isolate-off"}));
  EXPECT_EQ(world_.details()[1],
            "released :: pf did not give back reference 4242: vek-pfctl: /run/vek/pf-references.json is damaged");

  // A damaged record's reference is looked for among those the tool holds: one
  // that cannot say is told too.
  world_.isolationFile = std::vector<std::uint8_t>{'{'};
  world_.lines.clear();
  EXPECT_EQ(IsolationOperations::release(env_, 77, "released"), (OperationReply{true, "released"}));
  EXPECT_EQ(world_.details()[1],
            "released :: pf did not list its references: vek-pfctl: /run/vek/pf-references.json is damaged");
  EXPECT_EQ(world_.events().back(), "isolate-off");
}

TEST_F(IsolationOperationsTest, TheReferenceOfADamagedRecordIsGivenBackAndTheQuarantinesKept) {
  // The quarantine holds 11 on record; the isolation held 22, which its damaged
  // file no longer names.
  world_.quarantineFile = VEKQuarantine::encode({.entries = {}, .pfToken = "11"});
  world_.heldTokens = {"11", "22"};
  world_.isolationFile = std::vector<std::uint8_t>{'{'};
  EXPECT_EQ(IsolationOperations::release(env_, 77, "released"), (OperationReply{true, "released"}));
  EXPECT_EQ(world_.heldTokens, std::vector<std::string>{"11"});
  EXPECT_EQ(world_.pfCalls.back(), releaseCall("22"));

  // Renewed over a damaged record: the lost reference goes before a fresh one is taken.
  world_.heldTokens = {"11", "22"};
  world_.isolationFile = std::vector<std::uint8_t>{'{'};
  EXPECT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  EXPECT_EQ(world_.heldTokens, (std::vector<std::string>{"11", "4242"}));

  // With the quarantine's record unreadable too, nothing can be told apart: none is given back.
  world_.quarantineFile = std::vector<std::uint8_t>{'x'};
  world_.heldTokens = {"11", "22"};
  world_.isolationFile = std::vector<std::uint8_t>{'{'};
  EXPECT_EQ(IsolationOperations::release(env_, 77, "released"), (OperationReply{true, "released"}));
  EXPECT_EQ(world_.heldTokens, (std::vector<std::string>{"11", "22"}));
}

// Rules the tool could not remove are never reported as released.
TEST_F(IsolationOperationsTest, ARuleSetThatCannotBeRemovedIsNotReleased) {
  ASSERT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  world_.flushStatus = 1;
  world_.flushOutput = "vek-pfctl: anchor not flushed: nft: no";
  world_.pfCalls.clear();
  EXPECT_EQ(IsolationOperations::release(env_, 77, "released"),
            (OperationReply{false, "pf did not remove the rules: vek-pfctl: anchor not flushed: nft: no"}));
  EXPECT_EQ(world_.pfCalls, std::vector<PfCall>{flushCall(anchor)}) << "its reference kept";
  EXPECT_TRUE(world_.isolationFile) << "the record stays with its rules";
  EXPECT_EQ(world_.events().back(), "isolate-error");
}

// A record that cannot be read is never taken for no isolation and written over:
// every request is refused with the reason and the file stays; only a release
// empties the anchor all the same, as it does whatever the file says.
TEST_F(IsolationOperationsTest, UnreadableRecordIsRefusedAndLeftAsItIs) {
  const std::pair<int, std::string> cases[] = {
      {EFBIG, "isolation state over 65536 bytes; left as it is"},
      {EACCES, "isolation state unreadable (Permission denied); left as it is"},
  };
  world_.isolationFile = std::vector<std::uint8_t>{'{'};
  for (const auto& [error, text] : cases) {
    SCOPED_TRACE(text);
    world_.isolationReadError = error;
    EXPECT_EQ(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77), (OperationReply{false, text}));
    EXPECT_EQ(world_.details().back(), "uid=501 :: " + text);
    EXPECT_EQ(IsolationOperations::release(env_, 77, "released"), (OperationReply{false, text}));
    EXPECT_FALSE(IsolationOperations::heartbeat(env_));
    EXPECT_EQ(world_.details().back(), "heartbeat :: " + text) << "a record that may keep the host cut off is told";
  }
  EXPECT_EQ(world_.pfCalls,
            (std::vector<PfCall>{flushCall(anchor), referencesCall(), flushCall(anchor), referencesCall()}));
  EXPECT_EQ(world_.isolationFile, std::vector<std::uint8_t>{'{'});
  EXPECT_EQ(world_.events(), std::vector<std::string>(4, "isolate-error"));
}

TEST_F(IsolationOperationsTest, HeartbeatReloadsUntilTheTimeIsUpThenAsksForTheRelease) {
  EXPECT_FALSE(IsolationOperations::heartbeat(env_));
  EXPECT_TRUE(world_.pfCalls.empty());
  ASSERT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  world_.pfCalls.clear();
  world_.now += 15min - 1s;
  EXPECT_FALSE(IsolationOperations::heartbeat(env_));
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{loadCall(anchor, VEKIsolation::rules({"10.0.0.5"})), referencesCall()}));
  world_.now += 1s;
  EXPECT_TRUE(IsolationOperations::heartbeat(env_)) << "at exactly until";
  EXPECT_EQ(world_.pfCalls.size(), 2U);
  EXPECT_EQ(world_.events(), std::vector<std::string>{"isolate-on"});
}

TEST_F(IsolationOperationsTest, AfterARebootTheHeartbeatPutsTheIsolationOnRecordInForceAgain) {
  ASSERT_TRUE(IsolationOperations::isolate(env_, "10.0.0.5", 15, 501, 77).ok);
  world_.heldTokens.clear();
  world_.enableOutput = "Token : 5151\n";
  world_.pfCalls.clear();
  EXPECT_FALSE(IsolationOperations::heartbeat(env_));
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{loadCall(anchor, VEKIsolation::rules({"10.0.0.5"})), referencesCall(), enableCall()}));
  EXPECT_EQ(state()->pfToken, "5151");
  world_.pfCalls.clear();
  EXPECT_FALSE(IsolationOperations::heartbeat(env_));
  EXPECT_EQ(world_.pfCalls.size(), 2U) << "held now: nothing more taken";
  EXPECT_EQ(IsolationOperations::release(env_, 78, "released"), (OperationReply{true, "released"}));
  EXPECT_TRUE(world_.heldTokens.empty());
}

TEST_F(IsolationOperationsTest, AnAllowListNamingThisHostIsRefused) {
  world_.localIPs = {"192.168.1.5", "10.0.0.9"};
  const auto reply = IsolationOperations::isolate(env_, "10.0.0.5, 192.168.1.5", 5, 501, 77);
  EXPECT_EQ(reply, (OperationReply{false, "192.168.1.5 is this host's own address: allowing it would isolate nothing"}));
  EXPECT_TRUE(world_.pfCalls.empty());
  EXPECT_EQ(world_.isolationFile, std::nullopt);
  EXPECT_EQ(world_.details(), std::vector<std::string>{"allow=10.0.0.5, 192.168.1.5 minutes=5 :: " + reply.text});
}

}  // namespace
}  // namespace vek::contain
