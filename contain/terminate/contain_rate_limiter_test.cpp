/*
 * Drives the limiter over real files in a temporary tree, with a clock and a boot time that the
 * fixture controls. Most tests write a state file, build a limiter on it, call check, record, roll
 * or reload, and then compare the memory state with a fresh read of the file. That comparison
 * separates what was persisted from what holds in the process alone. Building a second limiter on
 * the same path stands for a restart of the helper, and changing the boot time stands for a
 * reboot.
 */
#include "contain/terminate/contain_rate_limiter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/testing/temp_folder.h"
#include "base/testing/temp_tree.h"

namespace vek::contain {
namespace {

using base::testing::contents;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using base::testing::otherUID;
using base::testing::runningUID;
using base::testing::TempTree;
using State = ContainRateLimiter::State;
using Decision = ContainRateLimiter::Decision;

// 2024-05-01T09:30:12Z.
constexpr double t0 = 1714555812.0;
// The same moment as t0, in the clock's type. Whole, half and quarter seconds near this value are
// exact in a double, so the tests can compare kill times with plain equality.
const system_clock::time_point T0{std::chrono::seconds(1714555812)};

const std::string reArm = " \u2014 admin must re-arm";

// Builds the text without calling encoded, so the tests that read files do not rest on the encoder
// they are meant to be independent of.
std::string stateText(const State& state) {
  base::JSON object = {{"bootSec", state.bootSec},
                       {"kills", state.kills},
                       {"latchReason", state.latchReason},
                       {"latched", state.latched},
                       {"portsThisBoot", state.portsThisBoot},
                       {"v", 1}};
  return base::writeJSON(object);
}

// check takes nothing but the two budgets from the policy: the tests get port 8080 allowed
// although the list holds just 22.
ContainPolicy policyWith(std::int64_t maxPer10Min, std::int64_t maxPerDay) {
  return {.armed = true, .allowedPorts = {22}, .maxPer10Min = maxPer10Min, .maxPerDay = maxPerDay};
}

// A state folder in a private tree, and a clock and a boot time the test moves.
class RateLimiterTest : public ::testing::Test {
 protected:
  ContainRateLimiter limiter() {
    // The callbacks capture the fixture, so a test that changes now or boot afterwards moves the
    // time of limiters it has already built. The limiter cannot be copied; it is constructed
    // directly in the caller's variable.
    return ContainRateLimiter(
        statePath, runningUID(), [this] { return now; }, [this] { return boot; });
  }
  void writeState(const State& state) { tree.file("vek/contain.state", stateText(state)); }
  // Reads the file afresh, independent of any limiter's memory. A file that fails its checks shows
  // up here as a latched state.
  State onDisk() const { return ContainRateLimiter::read(statePath, runningUID()); }
  // A folder squatting on the temporary name makes every write of the state fail
  // while the state folder and file themselves stay readable.
  void blockWrites() const { tree.folder("vek/contain.state.tmp." + std::to_string(::getpid()) + "/keep"); }

  // Must be declared before dir and statePath, whose initializers use it. Creating the folder
  // matters too: without it the limiter would latch on a missing directory rather than start open.
  TempTree tree;
  std::string dir = tree.folder("vek");
  std::string statePath = tree.path("vek/contain.state");
  system_clock::time_point now = T0;
  std::int64_t boot = 100;
};

TEST_F(RateLimiterTest, ReadsTheStoredStateOrANewOne) {
  EXPECT_EQ(onDisk(), State{}) << "no file yet";

  // The ports are deliberately out of numeric order, so a reader that sorted them would fail the
  // comparison.
  const State stored{.kills = {t0 - 30, t0 - 0.25},
                     .latched = true,
                     .latchReason = "by hand",
                     .bootSec = 7,
                     .portsThisBoot = {8080, 22}};
  writeState(stored);
  EXPECT_EQ(onDisk(), stored);
  EXPECT_EQ(limiter().state(), stored) << "the constructor reads the file";

  struct Case {
    std::string text;
    State expected;
  };
  // The rows cover what the reader tolerates: no "v", an unknown version, an extra member, a port
  // written as 80.0 and a fractional boot time. -7.9 must give -7, which tells cutting toward zero
  // from rounding down to -8.
  const std::vector<Case> cases = {
      {R"({"bootSec":7,"kills":[],"latchReason":"","latched":false,"portsThisBoot":[]})", {.bootSec = 7}},
      {R"({"v":99,"extra":1,"bootSec":7.9,"kills":[1714555812],"latchReason":"","latched":false,"portsThisBoot":[80.0]})",
       {.kills = {t0}, .bootSec = 7, .portsThisBoot = {80}}},
      {R"({"bootSec":-7.9,"kills":[],"latchReason":"","latched":false,"portsThisBoot":[]})", {.bootSec = -7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tree.file("vek/contain.state", c.text);
    EXPECT_EQ(onDisk(), c.expected);
  }
}

TEST_F(RateLimiterTest, AHandEditedOrCorruptFileLatchesInMemoryOnly) {
  // Holds the members without braces, so the entry that adds just the opening one is a truncated
  // but otherwise correct object.
  const std::string good = R"("bootSec":7,"kills":[],"latchReason":"","latched":false,"portsThisBoot":[])";
  // After the broken documents come wrong types, a boot time beyond 64 bits and a fractional port,
  // and then five texts that leave out one required member in turn. A port of 80.5 is refused
  // although a boot time of 7.9 is accepted.
  const std::vector<std::string> texts = {
      "",
      "not json",
      "[]",
      "{" + good,
      R"({"bootSec":7,"kills":[],"latchReason":"","latched":"false","portsThisBoot":[]})",
      R"({"bootSec":7,"kills":[],"latchReason":"","latched":0,"portsThisBoot":[]})",
      R"({"bootSec":7,"kills":["1714555812"],"latchReason":"","latched":false,"portsThisBoot":[]})",
      R"({"bootSec":7,"kills":[true],"latchReason":"","latched":false,"portsThisBoot":[]})",
      R"({"bootSec":7,"kills":{},"latchReason":"","latched":false,"portsThisBoot":[]})",
      R"({"bootSec":7,"kills":[],"latchReason":null,"latched":false,"portsThisBoot":[]})",
      R"({"bootSec":"7","kills":[],"latchReason":"","latched":false,"portsThisBoot":[]})",
      R"({"bootSec":1e19,"kills":[],"latchReason":"","latched":false,"portsThisBoot":[]})",
      R"({"bootSec":7,"kills":[],"latchReason":"","latched":false,"portsThisBoot":[80.5]})",
      R"({"bootSec":7,"kills":[],"latchReason":"","latched":false,"portsThisBoot":[true]})",
      R"({"kills":[],"latchReason":"","latched":false,"portsThisBoot":[]})",
      R"({"bootSec":7,"latchReason":"","latched":false,"portsThisBoot":[]})",
      R"({"bootSec":7,"kills":[],"latched":false,"portsThisBoot":[]})",
      R"({"bootSec":7,"kills":[],"latchReason":"","portsThisBoot":[]})",
      R"({"bootSec":7,"kills":[],"latchReason":"","latched":false})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    tree.file("vek/contain.state", text);
    auto rate = limiter();
    // Whole-state equality shows that nothing leaks from a rejected text: bootSec is 0 here even
    // where the text says 7.
    EXPECT_EQ(rate.state(), (State{.latched = true, .latchReason = "state file unparseable"}));
    // The wording is "latched:" and not "latched now:", because check returns before it reaches
    // latch. That path writes nothing, which is why the file is unchanged below.
    EXPECT_EQ(rate.check(8080, policyWith(3, 10)), Decision::deny("latched: state file unparseable" + reArm));
    EXPECT_EQ(contents(statePath), text) << "the file is left for the administrator";
  }
}

TEST_F(RateLimiterTest, AnUnsafeFileOrFolderLatchesWithTheReason) {
  const std::string fine = tree.folder("fine") + "/contain.state";
  tree.file("fine/contain.state", stateText({}));
  tree.file("fine/groupwritable", stateText({}), 0664);
  tree.file("fine/worldwritable", stateText({}), 0646);
  tree.link("fine/link", fine);
  tree.link("fine/dangling", tree.path("fine/none"));
  tree.folder("fine/folder");
  // One byte over the 65536-byte limit.
  tree.file("fine/oversized", std::string(65537, ' '));
  // The files put in this folder and in the world-writable one are acceptable in themselves, so
  // the reported reason has to come from the folder check.
  tree.folder("group", 0775);
  tree.file("group/contain.state", stateText({}));
  tree.folder("world", 0757);
  tree.file("world/contain.state", stateText({}));
  tree.link("linked", tree.path("fine"));
  // The number behind ELOOP differs between systems, so the expected text is built from the macro.
  const std::string loop = "state file cannot open (errno " + std::to_string(ELOOP) + ")";
  // Both links fail alike, whether or not their target exists. The 300-character name makes the
  // lookup fail with an error other than ENOENT, and a link to a good folder is refused as a
  // folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fine/groupwritable", "state file group/other writable"},
      {"fine/worldwritable", "state file group/other writable"},
      {"fine/link", loop},
      {"fine/dangling", loop},
      {"fine/folder", "state file not a regular file"},
      {"fine/oversized", "state file too large"},
      // Only a file that is simply not there starts afresh; a name that cannot be looked up latches.
      {"fine/" + std::string(300, 's'), "state file cannot open (errno " + std::to_string(ENAMETOOLONG) + ")"},
      {"group/contain.state", "state dir unsafe: " + tree.path("group") + " is group/other writable"},
      {"world/contain.state", "state dir unsafe: " + tree.path("world") + " is group/other writable"},
      {"linked/contain.state", "state dir unsafe: " + tree.path("linked") + " is not a directory"},
      {"absent/contain.state", "state dir unsafe: directory " + tree.path("absent") + " missing"},
  };
  for (const auto& [file, reason] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ContainRateLimiter::read(tree.path(file), runningUID()), (State{.latched = true, .latchReason = reason}));
  }
  EXPECT_FALSE(ContainRateLimiter::read(fine, runningUID()).latched) << "the link target itself is fine";
}

TEST_F(RateLimiterTest, AnotherOwnerLatches) {
  if (runningUID() != 0) GTEST_SKIP() << "needs root to give files to another user";
  tree.file("vek/contain.state", stateText({}), 0644, otherUID);
  tree.folder("theirs", 0755, otherUID);
  // The folder is checked before the file, so the message must name the folder's owner.
  tree.file("theirs/contain.state", stateText({}));
  EXPECT_EQ(onDisk().latchReason, "state file not owned by uid 0");
  EXPECT_EQ(ContainRateLimiter::read(tree.path("theirs/contain.state"), 0).latchReason,
            "state dir unsafe: " + tree.path("theirs") + " not owned by uid 0");
}

TEST_F(RateLimiterTest, RecordPersistsAnExactCompactFile) {
  auto rate = limiter();
  // The clock moves after construction, so the recorded .5 proves that record reads the time
  // itself.
  now = T0 + 500ms;
  ASSERT_TRUE(rate.record(8080));
  // The repeat must add a second kill time but leave a single 8080 among the ports.
  ASSERT_TRUE(rate.record(8080));
  ASSERT_TRUE(rate.record(443));
  const std::string expected =
      R"({"bootSec":100,"kills":[1714555812.5,1714555812.5,1714555812.5],"latchReason":"","latched":false,"portsThisBoot":[8080,443],"v":1})";
  EXPECT_EQ(contents(statePath), expected) << "ports once each, in order of first action; no trailing newline";
  const std::vector<std::uint8_t> encoded = rate.encoded();
  EXPECT_EQ(std::string(encoded.begin(), encoded.end()), expected);
  EXPECT_EQ(onDisk(), rate.state()) << "what is written reads back the same";
  struct stat info{};
  ASSERT_EQ(::stat(statePath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644U);
  // A successful write leaves no temporary file beside the state file.
  EXPECT_EQ(tree.listing("vek"), "contain.state");
}

TEST_F(RateLimiterTest, WindowsEndAtExactBoundaries) {
  struct Case {
    double offset;  // of the one kill from now, seconds
    ContainRateLimiter::Counts counts;
    bool keptByRoll;
  };
  // Both windows exclude their far end: a kill 600 s old has left the short one and a kill 86400 s
  // old has left the day. The limit ahead is inclusive, so 60 s counts and 60.5 s does not.
  const std::vector<Case> cases = {
      {0, {1, 1}, true},
      {-599, {1, 1}, true},
      {-599.5, {1, 1}, true},
      {-600, {0, 1}, true},
      {-86399.5, {0, 1}, true},
      {-86400, {0, 0}, false},
      {-90000, {0, 0}, false},
      {30, {1, 1}, true},  // a little ahead (a clock set back): still counted
      {60, {1, 1}, true},
      {60.5, {0, 0}, false},
      {120, {0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    writeState({.kills = {t0 + c.offset}, .bootSec = boot});
    auto rate = limiter();
    // Taken before the roll, so counts has to skip expired and far-future kills while they are
    // still in the list.
    EXPECT_EQ(rate.counts(), c.counts);
    rate.roll();
    EXPECT_EQ(rate.state().kills, c.keptByRoll ? std::vector<double>{t0 + c.offset} : std::vector<double>{});
  }
}

TEST_F(RateLimiterTest, CheckLatchesAtEitherBudgetAndOnlyThen) {
  const auto kills = [](std::initializer_list<double> offsets) {
    std::vector<double> times;
    for (const double offset : offsets) times.push_back(t0 + offset);
    return times;
  };
  // The oldest is 23 hours back and the newest 3000 s, so all ten fall in the day and none in the
  // last 10 minutes. The day budget alone can trigger.
  const std::vector<double> tenInADay =
      kills({-82800, -75000, -66000, -57000, -48000, -39000, -30000, -21000, -12000, -3000});
  struct Case {
    std::string name;
    ContainPolicy policy;
    std::vector<double> kills;
    std::optional<std::string> latch;  // the reason, when the check latches
  };
  // Where the oldest kill is exactly 86400 s back, the roll leaves nine against a budget of ten.
  // The policies of 9 and 99 are cut to 3 and 10, which the reason text shows. With both budgets
  // reached, the 10-minute one is tested first and names the reason.
  const std::vector<Case> cases = {
      {"nothing yet", policyWith(1, 1), {}, std::nullopt},
      {"one 5 min ago, 1 per 10 min", policyWith(1, 10), kills({-300}), "more than 1 kills in 10 min"},
      {"two within 10 min, 3 allowed", policyWith(3, 10), kills({-300, -10}), std::nullopt},
      {"three within 10 min", policyWith(3, 10), kills({-500, -300, -10}), "more than 3 kills in 10 min"},
      {"one just out of the 10 min", policyWith(1, 10), kills({-600}), std::nullopt},
      {"one 30 s ahead counts", policyWith(1, 10), kills({30}), "more than 1 kills in 10 min"},
      {"one 2 min ahead is dropped", policyWith(1, 10), kills({120}), std::nullopt},
      {"ten in 23 hours", policyWith(3, 10), tenInADay, "more than 10 kills in a day"},
      {"five in a day, 5 allowed", policyWith(3, 5), kills({-80000, -60000, -40000, -20000, -1000}),
       "more than 5 kills in a day"},
      {"the tenth is a day old", policyWith(3, 10),
       kills({-86400, -75000, -66000, -57000, -48000, -39000, -30000, -21000, -12000, -3000}), std::nullopt},
      {"both budgets reached: the short one speaks", policyWith(1, 1), kills({-10}), "more than 1 kills in 10 min"},
      // A policy value above the fixed caps never raises them.
      {"policy above the caps", policyWith(9, 99), kills({-300, -200, -100}), "more than 3 kills in 10 min"},
      {"policy above the day cap", policyWith(9, 99), tenInADay, "more than 10 kills in a day"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeState({.kills = c.kills, .bootSec = boot});
    auto rate = limiter();
    const Decision decision = rate.check(8080, c.policy);
    if (!c.latch) {
      EXPECT_EQ(decision, Decision::allow());
      // An allowed check must leave the file open.
      EXPECT_FALSE(onDisk().latched);
      continue;
    }
    EXPECT_EQ(decision, Decision::deny("latched now: " + *c.latch + reArm));
    EXPECT_EQ(rate.latchReason(), c.latch);
    const State persisted = onDisk();
    EXPECT_TRUE(persisted.latched);
    EXPECT_EQ(persisted.latchReason, *c.latch);
    EXPECT_EQ(rate.unpersistedLatch(), std::nullopt);
    // Port 22 has no history, so this denial can come from the latch alone. The text changes from
    // "latched now:" to "latched:" once the latch is already set.
    EXPECT_EQ(rate.check(22, c.policy), Decision::deny("latched: " + *c.latch + reArm)) << "every port, from now on";
    EXPECT_EQ(limiter().check(22, c.policy), Decision::deny("latched: " + *c.latch + reArm)) << "and after a restart";
  }
}

TEST_F(RateLimiterTest, ALatchedFileWithoutAReasonSaysLatched) {
  // The empty reason is replaced by the word "latched" in both outputs, which is why the denial
  // repeats it.
  writeState({.latched = true, .bootSec = boot});
  auto rate = limiter();
  EXPECT_EQ(rate.latchReason(), "latched");
  EXPECT_EQ(rate.check(8080, policyWith(3, 10)), Decision::deny("latched: latched" + reArm));
  writeState({.bootSec = boot});
  // A running limiter sees an edited file after reload, not before.
  rate.reload();
  EXPECT_EQ(rate.latchReason(), std::nullopt);
}

TEST_F(RateLimiterTest, OnePortOncePerBoot) {
  auto rate = limiter();
  const ContainPolicy policy = policyWith(3, 10);
  const Decision already = Decision::deny("port 8080 already acted on this boot (one kill per port per boot)");
  ASSERT_EQ(rate.check(8080, policy), Decision::allow());
  ASSERT_TRUE(rate.record(8080));
  // One kill against a budget of three leaves both windows open, so the port rule is what denies.
  EXPECT_EQ(rate.check(8080, policy), already);
  EXPECT_EQ(rate.check(443, policy), Decision::allow());
  EXPECT_EQ(limiter().check(8080, policy), already) << "the helper restarted, the machine did not";
  EXPECT_EQ(rate.latchReason(), std::nullopt) << "the per-port rule never latches";

  // Both values move, but the boot time is what frees the port: the check rolls, sees 200 instead
  // of 100 and clears the port list. This happens in memory, and the file follows with the next
  // record.
  now += 2h;
  boot = 200;
  EXPECT_EQ(rate.check(8080, policy), Decision::allow()) << "after a reboot";
  EXPECT_EQ(rate.state().bootSec, 200);
  EXPECT_EQ(rate.state().portsThisBoot, std::vector<std::int64_t>{});
  ASSERT_TRUE(rate.record(443));
  EXPECT_EQ(onDisk().bootSec, 200);
  EXPECT_EQ(onDisk().portsThisBoot, std::vector<std::int64_t>{443});
  EXPECT_EQ(onDisk().kills, (std::vector<double>{t0, t0 + 7200})) << "kills outlive the boot";
}

TEST_F(RateLimiterTest, RecordRollsFirst) {
  // One kill has expired, one is recent and one is 300 s ahead; the stored boot differs from the
  // fixture's 100. A single record must drop the first and last kills, forget port 22 and then add
  // its own entry.
  writeState({.kills = {t0 - 90000, t0 - 100, t0 + 300}, .bootSec = 1, .portsThisBoot = {22}});
  auto rate = limiter();
  ASSERT_TRUE(rate.record(8080));
  EXPECT_EQ(onDisk(), (State{.kills = {t0 - 100, t0}, .bootSec = boot, .portsThisBoot = {8080}}));
}

TEST_F(RateLimiterTest, ALatchThatCannotBeWrittenHoldsForTheProcess) {
  writeState({.kills = {t0 - 60}, .bootSec = boot});
  const std::string before = contents(statePath);
  auto rate = limiter();
  blockWrites();
  const std::string reason = "more than 1 kills in 10 min";
  EXPECT_EQ(rate.check(8080, policyWith(1, 10)), Decision::deny("latched now: " + reason + reArm));
  EXPECT_EQ(rate.unpersistedLatch(), reason);
  EXPECT_EQ(contents(statePath), before) << "the file still says open";

  // The file still reads as open, so without the remembered reason this call would lift the latch.
  rate.reload();
  EXPECT_FALSE(rate.state().kills.empty()) << "reload read the file";
  EXPECT_EQ(rate.latchReason(), reason) << "and put the latch back";
  // One kill is within a budget of three, so this request would be allowed if the latch had been
  // lost.
  EXPECT_EQ(rate.check(8080, policyWith(3, 10)), Decision::deny("latched: " + reason + reArm));

  // The test writes the file through the tree, not through the limiter's blocked temporary name,
  // as an administrator's edit would.
  writeState({.latched = true, .latchReason = "an administrator's note", .bootSec = boot});
  rate.reload();
  EXPECT_EQ(rate.latchReason(), "an administrator's note") << "a latch in the file wins";

  std::filesystem::remove(statePath);
  rate.reload();
  EXPECT_EQ(rate.latchReason(), reason) << "removing the file does not re-arm a running helper";
  // The remembered reason lives in the limiter object, so a new one starts from the missing file.
  EXPECT_EQ(limiter().latchReason(), std::nullopt) << "a restarted one starts open";
}

TEST_F(RateLimiterTest, ARecordThatCannotBeWrittenSaysSoAndKeepsTheKill) {
  auto rate = limiter();
  blockWrites();
  EXPECT_FALSE(rate.record(8080));
  // The boot time is 100 and not the 0 of a new state, because record rolled before it added the
  // kill.
  EXPECT_EQ(rate.state(), (State{.kills = {t0}, .bootSec = boot, .portsThisBoot = {8080}}));
  EXPECT_FALSE(std::filesystem::exists(statePath));
  EXPECT_EQ(rate.check(8080, policyWith(3, 10)),
            Decision::deny("port 8080 already acted on this boot (one kill per port per boot)"));
}

TEST_F(RateLimiterTest, AnAdministratorReArmsByRemovingOrRewritingTheFile) {
  writeState({.kills = {t0 - 60}, .bootSec = boot});
  auto rate = limiter();
  // Writing works in this test, so the latch reaches the file and no reason is kept aside. That is
  // what lets removing the file re-arm this limiter while it runs.
  ASSERT_FALSE(rate.check(8080, policyWith(1, 10)).allowed());
  rate.reload();
  // The latch survives the reload because it is now read from the file.
  ASSERT_TRUE(rate.latchReason());

  std::filesystem::remove(statePath);
  rate.reload();
  EXPECT_EQ(rate.latchReason(), std::nullopt);
  EXPECT_EQ(rate.check(8080, policyWith(1, 10)), Decision::allow()) << "the kills went with the file";

  writeState({.latched = true, .latchReason = "x", .bootSec = boot});
  rate.reload();
  writeState({.kills = {t0 - 60}, .bootSec = boot});
  rate.reload();
  // The restored kill counts as one of two, and port 8080 is free because no kill was ever
  // recorded for it.
  EXPECT_EQ(rate.check(8080, policyWith(2, 10)), Decision::allow()) << "rewritten open with its kills";
}

}  // namespace
}  // namespace vek::contain
