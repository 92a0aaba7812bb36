// The status tool as an administrator runs it: standard output, standard error and
// the exit status, on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_tree.h"
#include "tools/testing/tool_run.h"

namespace vek::tools {
namespace {

using base::testing::otherUID;
using base::testing::runningUID;
using base::testing::TempTree;

// The tool with `arguments` as given.
testing::ToolRun runTool(const std::vector<std::string>& arguments) {
  // The build supplies the tool's path as a macro, so each case starts the built program and not a
  // function linked into the test.
  return testing::runTool(VEK_CONTAIN_STATUS_TOOL, arguments);
}

// The ports stand as 8080, 22 here and as 22, 8080 in the expected line, so the cases also check
// that the tool sorts them.
constexpr std::string_view live =
    R"({"armed": true, "allowedPorts": [8080, 22], "maxPer10Min": 2, "maxPerDay": 10, "allowRootTargets": false, "signal": "TERM", "dryRun": false})";

TEST(ContainStatusTool, PrintsOneLineForTheGivenFiles) {
  // Files made below belong to the user running the test, while the tool asks for owner uid 0.
  // Giving a file to another user needs root as well.
  if (runningUID() != 0) GTEST_SKIP() << "the tool trusts root-owned files only";
  TempTree tree;
  const std::string vek = tree.folder("vek");
  // Neither a policy nor a state file is put in here. The cases that point into it must complain
  // about the folder's mode, which shows that the folder is checked before a missing file is
  // reported.
  tree.folder("open", 0777);
  tree.file("vek/contain.policy", std::string(live), 0600);
  // Same content as the good policy and not writable by others, so only the owner can be the
  // reason for refusing it.
  tree.file("vek/theirs.policy", std::string(live), 0644, otherUID);
  // The target is accepted under its own name, so ELOOP in the expected line shows that the tool
  // does not follow the link.
  tree.link("vek/linked.policy", vek + "/contain.policy");
  tree.file("vek/contain.state",
            R"({"bootSec":1,"kills":[],"latchReason":"by hand","latched":true,"portsThisBoot":[]})");
  tree.folder("with space");
  tree.file("with space/contain.policy", std::string(live));
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  const std::string armed = "kill daemon policy: ARMED LIVE (SIGTERM); allowed ports [22, 8080]; ";
  // A missing state file leaves the latch open, but an unsafe state folder shuts it although the
  // policy is armed. The limits come from the policy, so maxPer10Min 2 with no kills reads 0/2. A
  // disarmed line has no latch part, so those cases can leave out --state without depending on
  // this machine's own state file.
  const std::vector<Case> cases = {
      {{"--policy", vek + "/contain.policy", "--state", vek + "/contain.state"},
       armed + "LATCH SHUT: by hand \u2014 admin must re-arm; kills 0/2 per 10 min, 0/10 per day"},
      {{"--state", vek + "/none.state", "--policy", vek + "/contain.policy"},
       armed + "latch open; kills 0/2 per 10 min, 0/10 per day"},
      {{"--policy", tree.path("with space/contain.policy"), "--state", tree.path("open/contain.state")},
       armed + "LATCH SHUT: state dir unsafe: " + tree.path("open") +
           " is group/other writable \u2014 admin must re-arm; kills 0/2 per 10 min, 0/10 per day"},
      {{"--policy", vek + "/none.policy"}, "kill daemon policy: DISARMED (policy missing) \u2014 report-only"},
      {{"--policy", vek + "/theirs.policy"},
       "kill daemon policy: DISARMED (policy not owned by uid 0) \u2014 report-only"},
      {{"--policy", vek + "/linked.policy"},
       "kill daemon policy: DISARMED (policy cannot open (errno " + std::to_string(ELOOP) + ")) \u2014 report-only"},
      {{"--policy", tree.path("open/contain.policy")},
       "kill daemon policy: DISARMED (policy " + tree.path("open") + " is group/other writable) \u2014 report-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const testing::ToolRun run = runTool(c.arguments);
    // A disarmed or latched result also exits with 0: the status says that the line was printed,
    // not what it says.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.line + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(ContainStatusTool, ReadsTheHelpersOwnFilesByDefault) {
  const testing::ToolRun run = runTool({});
  EXPECT_EQ(run.status, 0);
  // What the default files hold depends on the machine, so only the fixed start is checked; rfind
  // from position 0 matches there or nowhere.
  EXPECT_EQ(run.out.rfind("kill daemon policy: ", 0), 0U) << run.out;
  // Empty output would make both sides npos and pass, but the check above has already failed by
  // then.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "exactly one line";
  if (!std::filesystem::exists("/Library/Application Support/VEK")) {
    EXPECT_EQ(run.out,
              "kill daemon policy: DISARMED (policy directory /Library/Application Support/VEK missing) \u2014 "
              "report-only\n");
  }
}

TEST(ContainStatusTool, BadArgumentsGiveOneLineOnStandardError) {
  const std::string usage = " (usage: vek-contain-status [--policy FILE] [--state FILE])\n";
  // A value must be a separate, non-empty word. Another option's name does not count as one, and a
  // repeated option is refused instead of the last one winning.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unexpected argument: --bogus"},
      {{"contain.policy"}, "unexpected argument: contain.policy"},
      {{"--policy=a"}, "unexpected argument: --policy=a"},
      {{"--policy"}, "--policy needs a file"},
      {{"--policy", ""}, "--policy needs a file"},
      {{"--policy", "--state", "x"}, "--policy needs a file"},
      {{"--state", "a", "--state", "b"}, "--state given twice"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(message);
    const testing::ToolRun run = runTool(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vek-contain-status: " + message + usage);
  }
  const testing::ToolRun help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "usage: vek-contain-status [--policy FILE] [--state FILE]\n");
}

}  // namespace
}  // namespace vek::tools
