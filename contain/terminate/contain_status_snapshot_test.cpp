/*
 * Checks the status snapshot against real files in a temporary tree. policyText() and stateText()
 * build the two JSON files, and the tests read them back at the fixed time T0, so kill ages come
 * out the same on each run. The first test compares the finished line across policy, latch and
 * permission cases; the second compares the fields beneath it.
 */
#include "contain/terminate/contain_status_snapshot.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/testing/temp_tree.h"

namespace vek::contain {
namespace {

using base::testing::runningUID;
using base::testing::TempTree;

// 2024-05-01T09:30:12Z.
const std::chrono::system_clock::time_point T0{std::chrono::seconds(1714555812)};

// The ports are pasted in as JSON text, so the caller passes an array such as [22, 443]. The
// signal is fixed to TERM, which is why the case with another signal spells out its whole policy.
std::string policyText(const std::string& ports, int per10Min, int perDay, bool dryRun, bool armed = true) {
  return R"({"armed": )" + std::string(armed ? "true" : "false") + R"(, "allowedPorts": )" + ports +
         R"(, "maxPer10Min": )" + std::to_string(per10Min) + R"(, "maxPerDay": )" + std::to_string(perDay) +
         R"(, "allowRootTargets": false, "signal": "TERM", "dryRun": )" + (dryRun ? "true" : "false") + "}";
}

// The kills are JSON array text as well. The reason goes between quotes without escaping, so it
// must hold no quote or backslash.
std::string stateText(const std::string& kills, bool latched = false, const std::string& reason = "") {
  return R"({"bootSec":1,"kills":)" + kills + R"(,"latchReason":")" + reason + R"(","latched":)" +
         (latched ? "true" : "false") + R"(,"portsThisBoot":[]})";
}

TEST(ContainStatusSnapshot, LineForEachSituation) {
  struct Case {
    std::string name;
    std::optional<std::string> policy;  // none: no policy file
    mode_t policyMode;
    std::optional<std::string> state;  // none: no state file
    // 0775 makes the folder group-writable, which must shut the latch even though the state file
    // in it is well formed.
    mode_t stateFolderMode;
    std::string line;
  };
  const std::string live = policyText("[22, 443]", 3, 10, false);
  // In the counted case the ages are 10, -120, 600, 86400 and 86399 s, so two kills fall in the
  // short window and four in the day. The unsafe folder case lists a kill 300 s before T0, yet its
  // line expects counts of 0: the kills in that file must not be used.
  const std::vector<Case> cases = {
      {"no policy", std::nullopt, 0644, std::nullopt, 0755,
       "kill daemon policy: DISARMED (policy missing) \u2014 report-only"},
      {"policy switched off", policyText("[22]", 1, 1, false, false), 0644, std::nullopt, 0755,
       "kill daemon policy: DISARMED (policy armed=false) \u2014 report-only"},
      {"policy with a wrong signal",
       R"({"armed": true, "allowedPorts": [], "maxPer10Min": 1, "maxPerDay": 1, "allowRootTargets": false, "signal": "KILL", "dryRun": false})",
       0644, std::nullopt, 0755,
       "kill daemon policy: DISARMED (signal must be \"TERM\" (only SIGTERM is supported)) \u2014 report-only"},
      {"group-writable policy", live, 0664, std::nullopt, 0755,
       "kill daemon policy: DISARMED (policy group/other writable) \u2014 report-only"},
      {"disarmed hides a latch", policyText("[22]", 1, 1, false, false), 0644, stateText("[]", true, "x"), 0755,
       "kill daemon policy: DISARMED (policy armed=false) \u2014 report-only"},
      {"dry run, no state yet", policyText("[443, 22]", 2, 5, true), 0644, std::nullopt, 0755,
       "kill daemon policy: ARMED dry-run (verifies, never signals); allowed ports [22, 443]; latch open; kills 0/2 "
       "per "
       "10 min, 0/5 per day"},
      {"live, no ports, counted kills", policyText("[]", 1, 5, false), 0644,
       // Ahead of now counts here; exactly 600 s old is out of the short window, 86400 s out of both.
       stateText("[1714555802, 1714555932, 1714555212, 1714469412, 1714469413]"), 0755,
       "kill daemon policy: ARMED LIVE (SIGTERM); allowed ports []; latch open; kills 2/1 per 10 min, 4/5 per day"},
      {"latched with a reason", live, 0644, stateText("[1714555512]", true, "more than 1 kills in 10 min"), 0755,
       "kill daemon policy: ARMED LIVE (SIGTERM); allowed ports [22, 443]; LATCH SHUT: more than 1 kills in 10 min "
       "\u2014 admin must re-arm; kills 1/3 per 10 min, 1/10 per day"},
      {"latched without a reason", live, 0644, stateText("[]", true), 0755,
       "kill daemon policy: ARMED LIVE (SIGTERM); allowed ports [22, 443]; LATCH SHUT: latched \u2014 admin must "
       "re-arm; kills 0/3 per 10 min, 0/10 per day"},
      {"corrupt state", live, 0644, "{\"kills\":", 0755,
       "kill daemon policy: ARMED LIVE (SIGTERM); allowed ports [22, 443]; LATCH SHUT: state file unparseable \u2014 "
       "admin must re-arm; kills 0/3 per 10 min, 0/10 per day"},
      {"unsafe state folder", live, 0644, stateText("[1714555512]"), 0775,
       "kill daemon policy: ARMED LIVE (SIGTERM); allowed ports [22, 443]; LATCH SHUT: state dir unsafe: {state} is "
       "group/other writable \u2014 admin must re-arm; kills 0/3 per 10 min, 0/10 per day"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    // Made for every case, so the one without a policy meets a missing file in an existing folder.
    // The state has a folder of its own, so the mode given to that one does not touch the
    // policy's.
    tree.folder("policy");
    const std::string stateFolder = tree.folder("state", c.stateFolderMode);
    if (c.policy) tree.file("policy/contain.policy", *c.policy, c.policyMode);
    if (c.state) tree.file("state/contain.state", *c.state);
    std::string expected = c.line;
    // The folder's path is known only at run time, so the expected text carries a marker; 7 is the
    // marker's length.
    if (const auto at = expected.find("{state}"); at != std::string::npos) expected.replace(at, 7, stateFolder);
    // The files belong to the user running the test, so passing that uid as the required owner
    // makes root unnecessary.
    const auto snapshot = ContainStatusSnapshot::read(tree.path("policy/contain.policy"),
                                                      tree.path("state/contain.state"), runningUID(), T0);
    EXPECT_EQ(snapshot.line(), expected);
  }
}

TEST(ContainStatusSnapshot, ReadsTheFieldsTheLineIsMadeOf) {
  TempTree tree;
  tree.folder("vek");
  tree.file("vek/contain.policy", policyText("[22]", 2, 5, false));
  // The first kill is half a second after T0, an age of -0.5 s that counts in both windows; the
  // second is 812 s old and counts for the day alone.
  tree.file("vek/contain.state", stateText("[1714555812.5, 1714555000]", true, "r"));
  const auto snapshot =
      ContainStatusSnapshot::read(tree.path("vek/contain.policy"), tree.path("vek/contain.state"), runningUID(), T0);
  EXPECT_EQ(snapshot,
            (ContainStatusSnapshot{.policy = ContainPolicy::Load::armedWith(
                                       {.armed = true, .allowedPorts = {22}, .maxPer10Min = 2, .maxPerDay = 5}),
                                   .latched = true,
                                   .latchReason = "r",
                                   .last10Min = 1,
                                   .lastDay = 2}));
}

}  // namespace
}  // namespace vek::contain
