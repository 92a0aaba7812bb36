/*
 * Runs the quarantine, release and sync requests against a simulated network and compares the
 * reply, the log, the calls to the pf tool and the state file with what is expected. The world's
 * plain fields stand for the host's addresses, the clock, the neighbour table and the tool's
 * answers: a test sets some, makes a request through the Environment built over that world, and
 * reads the results back from it. The log and the call list grow across requests, so tests clear
 * them before the step they measure.
 */
#include "contain/quarantine/quarantine_operations.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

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

const std::string anchor(VEKQuarantine::anchor);
// Already in normal form, because the state file, the rules and the log hold that form; a request
// may spell the same address "2:0:0:0:0:9".
const std::string device = "02:00:00:00:00:09";

class QuarantineOperationsTest : public ::testing::Test {
 protected:
  // The gateway's hardware address is known only from its arp entry, which the refusal by the
  // router's MAC depends on. The map runs from IP to MAC.
  void SetUp() override {
    world_.localIPs = {"192.168.1.5"};
    world_.localMACs = {"02:00:00:00:00:05"};
    world_.gateways = {"192.168.1.1"};
    world_.arp = {{"192.168.1.1", "02:00:00:00:00:01"}, {"192.168.1.9", device}};
  }
  // No file reads as an empty state. Bytes that do not decode make value() throw, so the tests of
  // damaged files compare quarantineFile itself.
  QuarantineState state() const {
    return world_.quarantineFile ? VEKQuarantine::decode(*world_.quarantineFile).value() : QuarantineState{};
  }
  // Must be declared before env_, whose initialiser takes it: members are initialised in
  // declaration order.
  testing::NetworkWorld world_;
  Environment env_ = testing::networkEnvironment(world_);
};

TEST_F(QuarantineOperationsTest, QuarantineNormalisesLoadsEnablesAndRecords) {
  EXPECT_EQ(QuarantineOperations::quarantine(env_, "192.168.1.9", "2:0:0:0:0:9", 0, 501, 77),
            (OperationReply{true, "quarantined for 1 h"}));
  const QuarantineEntry entry{.ip = "192.168.1.9", .mac = device, .since = world_.now, .until = world_.now + 1h, .uid = 501};
  EXPECT_EQ(state(), (QuarantineState{.entries = {entry}, .pfToken = "4242"}));
  // One load carries the address rules followed by the ether rules, and the reference is taken
  // after it.
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{loadCall(anchor, VEKQuarantine::pfRules({entry}) + VEKQuarantine::etherRules({entry})),
                                                enableCall()}));
  EXPECT_EQ(world_.events(), std::vector<std::string>{"quarantine-on"});
  // The log keeps the hours as asked, 0, beside the 1 h that upsert granted.
  EXPECT_EQ(world_.details(), std::vector<std::string>{"ip=192.168.1.9 mac=" + device + " uid=501 hours=0 :: quarantined for 1 h"});

  world_.pfCalls.clear();
  EXPECT_EQ(QuarantineOperations::quarantine(env_, "192.168.1.9", device, 5, 502, 77), (OperationReply{true, "renewed until 5 h from now"}));
  // Renewal loads the rules again, then asks which references the tool holds; 4242 is among them,
  // so no second enable follows.
  EXPECT_EQ(world_.pfCalls.at(1), referencesCall());
  EXPECT_EQ(world_.pfCalls.size(), 2U) << "a held token is kept";
}

TEST_F(QuarantineOperationsTest, RefusalsAreLoggedAndWriteNothing) {
  struct Case {
    std::string ip;
    std::string mac;
    std::string reply;
    std::string detail;
  };
  // The MAC is parsed first: "zz" is refused before the bad address is judged, and the log cuts
  // that address to 15 characters, the length of the longest dotted IPv4 address. In the third
  // case the address is acceptable and the MAC alone is the router's.
  const std::vector<Case> cases = {
      {"192.168.1.9-and-a-long-tail", "zz", "not a MAC address", "ip=192.168.1.9-and bad mac"},
      {"192.168.1.1", device, "that is the router / default gateway \u2014 quarantining it would cut this Mac's network",
       "ip=192.168.1.1 mac=" + device + " :: that is the router / default gateway \u2014 quarantining it would cut this Mac's network"},
      {"192.168.1.77", "02:00:00:00:00:01", "that MAC is the router's \u2014 never quarantined",
       "ip=192.168.1.77 mac=02:00:00:00:00:01 :: that MAC is the router's \u2014 never quarantined"},
      {"192.168.1.5", device, "that is this Mac itself \u2014 never quarantined",
       "ip=192.168.1.5 mac=" + device + " :: that is this Mac itself \u2014 never quarantined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    world_.lines.clear();
    EXPECT_EQ(QuarantineOperations::quarantine(env_, c.ip, c.mac, 1, 501, 77), (OperationReply{false, c.reply}));
    EXPECT_EQ(world_.events(), std::vector<std::string>{"quarantine-refused"});
    EXPECT_EQ(world_.details(), std::vector<std::string>{c.detail});
  }
  EXPECT_TRUE(world_.pfCalls.empty());
  EXPECT_EQ(world_.quarantineFile, std::nullopt);
}

TEST_F(QuarantineOperationsTest, TheSeventeenthDeviceIsRefusedSilentlyRenewalsPass) {
  // Sixteen entries, 10 to 25, fill the table. Address and MAC both have to differ, since upsert
  // treats a match on either as a renewal; the decimal digits are read as hex octets, so "10" is
  // 0x10 and stays distinct.
  for (int i = 10; i < 26; ++i) {
    std::string ip = "10.0.0.";
    ip.append(std::to_string(i));
    std::string mac = "2:0:0:0:0:";
    mac.append(std::to_string(i));
    ASSERT_TRUE(QuarantineOperations::quarantine(env_, ip, mac, 1, 501, 77).ok);
  }
  const auto lines = world_.lines.size();
  const auto file = world_.quarantineFile;
  EXPECT_EQ(QuarantineOperations::quarantine(env_, "10.0.0.99", "2:0:0:0:0:99", 1, 501, 77),
            (OperationReply{false, "too many quarantined devices (16)"}));
  EXPECT_EQ(world_.lines.size(), lines);
  EXPECT_EQ(world_.quarantineFile, file);
  // A full table still renews, because upsert looks for a matching entry before it checks the
  // limit.
  EXPECT_EQ(QuarantineOperations::quarantine(env_, "10.0.0.10", "2:0:0:0:0:10", 4, 501, 77), (OperationReply{true, "renewed until 4 h from now"}));
}

TEST_F(QuarantineOperationsTest, ToolRefusalAndUnwritableStateAreErrors) {
  world_.loadStatus = 1;
  world_.loadOutput = "no";
  EXPECT_EQ(QuarantineOperations::quarantine(env_, "192.168.1.9", device, 1, 501, 77), (OperationReply{false, "pf did not accept the rules: no"}));
  EXPECT_EQ(state().entries.size(), 1U) << "stored all the same, for the next sync to load";
  EXPECT_EQ(world_.pfCalls.size(), 1U) << "no reference over rules the tool refused";
  EXPECT_EQ(state().pfToken, std::nullopt);
  EXPECT_EQ(world_.events(), std::vector<std::string>{"quarantine-error"});
  world_.loadStatus = 0;
  world_.quarantineWritable = false;
  // The write failure's text brings its own leading space, so it opens the reply here and follows
  // the tool's text when both fail below.
  EXPECT_EQ(QuarantineOperations::quarantine(env_, "192.168.1.10", "2:0:0:0:0:a", 1, 501, 77), (OperationReply{false, " state not writable"}));
  world_.loadStatus = 1;
  EXPECT_EQ(QuarantineOperations::quarantine(env_, "192.168.1.11", "2:0:0:0:0:b", 1, 501, 77),
            (OperationReply{false, "pf did not accept the rules: no state not writable"}));
}

// A quarantine the tool gives no reference for filters nothing: it is answered as
// a failure, stays on record with its rules, and every sync tries again and tells
// the log until it is in force.
TEST_F(QuarantineOperationsTest, NoReferenceIsAFailureAndEverySyncSaysSoUntilThereIsOne) {
  const std::string why = "pf did not enable the rules: vek-pfctl: no reference taken: disk full";
  world_.enableOutput = "vek-pfctl: no reference taken: disk full";
  EXPECT_EQ(QuarantineOperations::quarantine(env_, "192.168.1.9", device, 1, 501, 77), (OperationReply{false, why}));
  EXPECT_EQ(state().entries.size(), 1U);
  EXPECT_EQ(state().pfToken, std::nullopt);
  EXPECT_EQ(world_.events(), std::vector<std::string>{"quarantine-error"});
  world_.lines.clear();
  (void)QuarantineOperations::sync(env_, 0);
  // The second sync fails one step earlier, at the load, so the logged reason changes from the
  // missing reference to the refused rules.
  world_.loadStatus = -1;
  world_.loadOutput = "/usr/sbin/vek-pfctl did not finish within 10000 ms";
  (void)QuarantineOperations::sync(env_, 0);
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"quarantine-error", "quarantine-error"}));
  EXPECT_EQ(world_.details(),
            (std::vector<std::string>{"sync :: " + why,
                                      "sync :: pf did not accept the rules: /usr/sbin/vek-pfctl did not finish within 10000 ms"}));
  world_.loadStatus = 0;
  world_.enableOutput = "pf enabled\nToken : 4242\n";
  world_.lines.clear();
  (void)QuarantineOperations::sync(env_, 0);
  EXPECT_EQ(state().pfToken, "4242");
  EXPECT_TRUE(world_.lines.empty());
}

// The last device released over a damaged reference store: the rules are gone, so
// it is released, and the reference the tool kept is logged.
TEST_F(QuarantineOperationsTest, AReferenceTheToolCannotTakeBackIsLoggedAndTheDeviceReleased) {
  ASSERT_TRUE(QuarantineOperations::quarantine(env_, "192.168.1.9", device, 1, 501, 77).ok);
  world_.releaseStatus = 1;
  world_.storeOutput = "vek-pfctl: /run/vek/pf-references.json is damaged";
  world_.lines.clear();
  EXPECT_EQ(QuarantineOperations::release(env_, "192.168.1.9", device, 78), (OperationReply{true, "released"}));
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"quarantine-error", "quarantine-release"}));
  EXPECT_EQ(world_.details()[0],
            "pf did not give back reference 4242: vek-pfctl: /run/vek/pf-references.json is damaged");
  // The token leaves the file even though the tool kept the reference, so the stored state starts
  // afresh with none.
  EXPECT_EQ(state(), QuarantineState{});
}

// A match on address or MAC is enough, so the other argument may be text that does not parse.
TEST_F(QuarantineOperationsTest, ReleaseByHardwareAddressTakesEveryMatch) {
  ASSERT_TRUE(QuarantineOperations::quarantine(env_, "192.168.1.9", device, 1, 501, 77).ok);
  ASSERT_TRUE(QuarantineOperations::quarantine(env_, "192.168.1.10", "02:00:00:00:00:0a", 1, 501, 77).ok);
  EXPECT_EQ(QuarantineOperations::release(env_, "nothing", "02:00:00:00:00:0b", 78), (OperationReply{false, "not quarantined"}));
  world_.lines.clear();
  // The short MAC is brought to normal form before it is compared; the log then names the stored
  // entry, not the text passed in.
  EXPECT_EQ(QuarantineOperations::release(env_, "not-an-address", "2:0:0:0:0:9", 78), (OperationReply{true, "released"}));
  EXPECT_EQ(world_.details(), std::vector<std::string>{"ip=192.168.1.9 mac=" + device});
  world_.pfCalls.clear();
  EXPECT_EQ(QuarantineOperations::release(env_, "192.168.1.10", "odd", 78), (OperationReply{true, "released"}));
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{flushCall(anchor), releaseCall("4242")}));
  EXPECT_EQ(state(), QuarantineState{});
}

TEST_F(QuarantineOperationsTest, SyncExpiresFollowsAndReportsTheState) {
  // Two hours against one: the clock step below ends the second entry and leaves the first an
  // hour.
  ASSERT_TRUE(QuarantineOperations::quarantine(env_, "192.168.1.9", device, 2, 501, 77).ok);
  ASSERT_TRUE(QuarantineOperations::quarantine(env_, "192.168.1.20", "02:00:00:00:00:20", 1, 501, 77).ok);
  world_.lines.clear();
  world_.now += 1h;  // the second is due exactly now
  world_.arp.erase("192.168.1.9");
  world_.arp["192.168.1.30"] = device;  // the device moved
  const std::string reply = QuarantineOperations::sync(env_, 0);
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"quarantine-expired", "quarantine-followed"}));
  EXPECT_EQ(world_.details()[1], "quarantine-followed mac=" + device + " 192.168.1.9 -> 192.168.1.30");
  EXPECT_EQ(reply, world_.quarantineText());
  ASSERT_EQ(state().entries.size(), 1U);
  EXPECT_EQ(state().entries[0].ip, "192.168.1.30");
  ASSERT_GE(world_.pfCalls.size(), 2U);
  // The call list was not cleared after the two quarantines, so the sync's own calls are counted
  // from the end: a load with the new address, then the reference check.
  EXPECT_EQ(world_.pfCalls.end()[-2],
            loadCall(anchor, VEKQuarantine::pfRules(state().entries) + VEKQuarantine::etherRules(state().entries)));
  EXPECT_EQ(world_.pfCalls.back(), referencesCall());

  // A move onto the gateway's address is refused by the guard.
  world_.arp.erase("192.168.1.30");
  // This overwrites the router's own entry, so no other MAC claims the address and the move
  // reaches the guard rather than the conflict branch. The guard checks the gateway's address
  // before its MAC, which gives this text.
  world_.arp["192.168.1.1"] = device;
  world_.lines.clear();
  (void)QuarantineOperations::sync(env_, 0);
  EXPECT_EQ(world_.details(), std::vector<std::string>{"quarantine-follow-refused mac=" + device +
                                                       " new-ip=192.168.1.1: that is the router / default gateway \u2014 "
                                                       "quarantining it would cut this Mac's network"});

  // The last one expires: the anchor is flushed, the token released, the file keeps no token.
  world_.now += 1h;
  world_.pfCalls.clear();
  const std::string last = QuarantineOperations::sync(env_, 0);
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{flushCall(anchor), releaseCall("4242")}));
  // With no token held the pfToken key is left out, not written as null.
  EXPECT_EQ(last, "{\n  \"entries\": []\n}");
  EXPECT_EQ(world_.quarantineText(), last);
}

TEST_F(QuarantineOperationsTest, AfterARebootTheRecordedQuarantineIsInForceAgainUnderAFreshReference) {
  ASSERT_TRUE(QuarantineOperations::quarantine(env_, "192.168.1.9", device, 2, 501, 77).ok);
  ASSERT_EQ(state().pfToken, "4242");
  // A reboot: the tool holds no reference; the state file still names the old one.
  world_.heldTokens.clear();
  world_.enableOutput = "Token : 5151\n";
  world_.pfCalls.clear();
  (void)QuarantineOperations::sync(env_, 0);
  const std::string rules = VEKQuarantine::pfRules(state().entries) + VEKQuarantine::etherRules(state().entries);
  // The rules go in first; the reference list then lacks 4242, so a new one is taken and replaces
  // it in the file.
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{loadCall(anchor, rules), referencesCall(), enableCall()}));
  EXPECT_EQ(state().pfToken, "5151");
  // Released, the fresh reference is given back and none is left.
  world_.pfCalls.clear();
  EXPECT_EQ(QuarantineOperations::release(env_, "192.168.1.9", device, 78), (OperationReply{true, "released"}));
  EXPECT_EQ(world_.pfCalls, (std::vector<PfCall>{flushCall(anchor), releaseCall("5151")}));
  EXPECT_TRUE(world_.heldTokens.empty());
}

// A state file that does not decode frees no device: it is kept aside and logged
// once, the rules in force stay as they are, and every change is refused until an
// administrator repairs or removes the file.
TEST_F(QuarantineOperationsTest, ADamagedStateKeepsTheRulesAndRefusesChanges) {
  const std::string path(VEKQuarantine::statePath);
  const std::string refusal = path + " does not decode (kept as " + path + ".damaged): nothing is changed until an "
                              "administrator repairs or removes " + path;
  world_.quarantineFile = std::vector<std::uint8_t>{'x'};
  EXPECT_EQ(QuarantineOperations::sync(env_, 0), "{}");
  EXPECT_EQ(QuarantineOperations::quarantine(env_, "192.168.1.9", device, 1, 501, 77), (OperationReply{false, refusal}));
  EXPECT_EQ(QuarantineOperations::release(env_, "192.168.1.9", device, 77), (OperationReply{false, refusal}));
  EXPECT_TRUE(world_.pfCalls.empty());
  EXPECT_EQ(world_.quarantineFile, std::vector<std::uint8_t>{'x'});
  // Three requests met the damaged file but the damage is reported once, by the sync that came
  // first; the two changes log their own refusals.
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"state-damaged", "quarantine-error", "quarantine-error"}));
  EXPECT_EQ(world_.details()[1], refusal);

  world_.quarantineFile.reset();  // the administrator removed it
  // A missing file, unlike a damaged one, is an empty table, so the request goes through.
  EXPECT_TRUE(QuarantineOperations::quarantine(env_, "192.168.1.9", device, 1, 501, 77).ok);
}

// A state file that cannot be read is never taken for an empty table: every
// request is refused with the reason, the sync changes nothing, and the file and
// the rules stay for an administrator.
TEST_F(QuarantineOperationsTest, UnreadableStateIsRefusedAndLeftAsItIs) {
  const std::pair<int, std::string> cases[] = {
      {EFBIG, "quarantine state over 1048576 bytes; left as it is"},
      {EIO, "quarantine state unreadable (Input/output error); left as it is"},
  };
  // These bytes would count as damaged if they were read; with a read error set, the replies give
  // that error instead.
  world_.quarantineFile = std::vector<std::uint8_t>{'x'};
  for (const auto& [error, text] : cases) {
    SCOPED_TRACE(text);
    world_.quarantineReadError = error;
    EXPECT_EQ(QuarantineOperations::quarantine(env_, "192.168.1.9", device, 1, 501, 77), (OperationReply{false, text}));
    // The log is not cleared between cases, so the newest line is compared. A quarantine's line
    // names the device; the sync's below is the bare reason.
    EXPECT_EQ(world_.details().back(), "ip=192.168.1.9 mac=" + device + " :: " + text);
    EXPECT_EQ(QuarantineOperations::release(env_, "192.168.1.9", device, 77), (OperationReply{false, text}));
    EXPECT_EQ(QuarantineOperations::sync(env_, 7), "{}");
    EXPECT_EQ(world_.details().back(), text);
  }
  EXPECT_TRUE(world_.pfCalls.empty());
  EXPECT_EQ(world_.quarantineFile, std::vector<std::uint8_t>{'x'});
}

}  // namespace
}  // namespace vek::contain
