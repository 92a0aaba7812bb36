// The containment helper as it runs: the real program in a lab of its own
// (ContainHelperLab), asked by the real command-line client, with real
// listeners run as another user and real policy, rate, witness and log files.
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "contain-helper/testing/contain_helper_lab.h"
#include "tools/testing/tool_run.h"

namespace vek::contain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ChildProcess;
using testing::ContainHelperLab;
using tools::testing::runTool;
using tools::testing::ToolRun;

// Only dryRun varies between the two policies used here. The termination test gets two "killed"
// answers, one dry and one real, which stays within the three allowed per ten minutes.
std::string policy(bool dryRun) {
  return std::string(R"({"allowRootTargets":false,"allowedPorts":[22],"armed":true,"dryRun":)") + (dryRun ? "true" : "false") +
         R"(,"maxPer10Min":3,"maxPerDay":10,"signal":"TERM"})";
}

class ContainHelperSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = ContainHelperLab::create({.helper = VEK_CONTAIN_HELPER, .registered = {VEK_CONTAIN_TOOL}});
    if (!lab) GTEST_SKIP() << lab.error();
    lab_ = std::move(*lab);
  }
  void TearDown() override {
    if (lab_) {
      EXPECT_EQ(lab_->stopHelper(), 0) << "the helper ends cleanly when told to stop";
    }
  }

  // The program can be replaced so that an unregistered copy of the client is run with exactly the
  // same options.
  ToolRun contain(std::vector<std::string> arguments, const std::string& program = VEK_CONTAIN_TOOL) const {
    arguments.insert(arguments.begin(), {"--runtime-dir", lab_->runtime().string(), "--registry", lab_->registry().string()});
    return runTool(program, arguments);
  }

  // A listener on 10.9.0.1:`port`, as user `uid`, once it listens.
  static std::unique_ptr<ChildProcess> listener(int port, int uid = 65534) {
    // setpriv drops to the given user and then becomes the listener by exec, so the child's pid is
    // the listener's own. The tests compare it with the pid in the helper's answers.
    std::vector<std::string> arguments = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                                          VEK_TEST_LISTENER, "10.9.0.1", std::to_string(port)};
    auto child = std::make_unique<ChildProcess>("/usr/bin/setpriv", arguments);
    // Waiting for this line keeps the helper from looking for the port before it is open. EXPECT
    // is used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(child->readLine(10s), "listening");
    return child;
  }

  // The events of the audit log, in order. This lab gives the helper no packet
  // filter, so each start-up heartbeat's sync says it could not empty the
  // quarantine's anchor: those lines are left out.
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    std::ifstream log(lab_->inHelperView("/Library/Logs/VEK/contain.log"));
    for (std::string line; std::getline(log, line);) {
      const auto parsed = base::parseJSON(line);
      if (!parsed) continue;
      const auto event = parsed->at("event").get<std::string>();
      if (event == "quarantine-error" && parsed->at("detail").get<std::string>().starts_with("sync :: ")) continue;
      names.push_back(event);
    }
    return names;
  }

  std::unique_ptr<ContainHelperLab> lab_;
};

TEST_F(ContainHelperSystemTest, ServesTheRegisteredClientOnly) {
  EXPECT_EQ(contain({"version"}).out, "5\n");
  const fs::path stranger = lab_->inHelperView("/stranger");
  fs::copy_file(VEK_CONTAIN_TOOL, stranger);
  // One added byte leaves the program working but makes its content differ from the registered
  // one, so the refusal rests on identity and not on behaviour.
  std::ofstream(stranger, std::ios::app) << '\0';
  ::chmod(stranger.c_str(), 0755);
  const ToolRun refused = contain({"version"}, stranger.string());
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_EQ(refused.out, "");
  // The list holds one event, so the registered client's version request before it left no record.
  EXPECT_EQ(events(), std::vector<std::string>{"reject-connection"}) << "every caller turned away is audited";
}

TEST_F(ContainHelperSystemTest, TerminationFollowsThePolicyAndIsAudited) {
  // No policy yet: disarmed.
  auto first = listener(8081);
  ToolRun run = contain({"close-listener", "10.9.0.1", "8081"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "disarmed: disarmed: policy missing\n");

  // Dry run: every check, no signal.
  lab_->place("/Library/Application Support/VEK/contain.policy", policy(true));
  run = contain({"close-listener", "10.9.0.1", "8081"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "killed: dry-run: every check passed for pid " + std::to_string(first->pid()) +
                         " on 10.9.0.1:8081; NO signal sent\n");
  EXPECT_FALSE(first->readLine(300ms).has_value()) << "still listening";

  // Armed: terminated with SIGTERM.
  lab_->place("/Library/Application Support/VEK/contain.policy", policy(false));
  auto second = listener(8082);
  run = contain({"close-listener", "10.9.0.1", "8082"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "killed: SIGTERM sent to pid " + std::to_string(second->pid()) + " (" + VEK_TEST_LISTENER +
                         ") on 10.9.0.1:8082\n");
  EXPECT_EQ(second->readLine(10s), "terminated");

  // A pid that has gone, and a listener of root's.
  const std::string gone = std::to_string(second->pid());
  EXPECT_EQ(second->wait(), 0);
  run = contain({"close-listener", "10.9.0.1", "8082", "--pid", gone, "--path", VEK_TEST_LISTENER, "--start", "1.0"});
  EXPECT_EQ(run.out, "stale: process " + gone + " no longer exists\n");
  EXPECT_EQ(run.status, 1);
  auto roots = listener(8083, 0);
  run = contain({"close-listener", "10.9.0.1", "8083"});
  EXPECT_EQ(run.out, "refused: root-owned process (never killed)\n");

  EXPECT_EQ(events(), (std::vector<std::string>{"disarmed", "intent-dry-run", "killed", "intent-kill", "killed", "stale",
                                                "refused"}));
  // The rate state the helper keeps beside the policy: root's, the ports acted on.
  struct stat info{};
  ASSERT_EQ(::stat(lab_->inHelperView("/Library/Application Support/VEK/contain.state").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0U);
  EXPECT_EQ(info.st_mode & 07777, 0644U);
}

TEST_F(ContainHelperSystemTest, AWitnessNeverGoesBackAcrossARestart) {
  const std::string lineage = "8f14e45f-ceea-467f-a9f3-2b7d8e1f0a11";
  EXPECT_EQ(contain({"witness", lineage, "5"}).out, "ok: gen 5\n");
  // Generation 5 has to come back from the witness file, because the new process starts with no
  // memory of it.
  ASSERT_EQ(lab_->stopHelper(), 0);
  ASSERT_TRUE(lab_->startHelper());
  const ToolRun back = contain({"witness", lineage, "4"});
  EXPECT_EQ(back.out, "failed: generation 4 < witnessed 5 (never goes down)\n");
  EXPECT_EQ(back.status, 1);
  EXPECT_EQ(contain({"witness", lineage, "6"}).out, "ok: gen 6\n");
  const std::string root(64, 'a');
  EXPECT_EQ(contain({"witness-chain", lineage, "7", root, std::string(64, 'b')}).out, "ok: gen 7 chained\n");
  // Same generation and same last argument; only the first of the two 64-character values differs,
  // and that is enough to be called a fork.
  EXPECT_EQ(contain({"witness-chain", lineage, "7", std::string(64, 'c'), std::string(64, 'b')}).out,
            "failed: same generation 7, different content (fork)\n");
  // Generation 0 is far below 7, yet it is accepted: with --retire the rule against going down
  // does not apply.
  EXPECT_EQ(contain({"witness", lineage, "0", "--retire"}).out, "ok: retired\n");

  struct stat info{};
  ASSERT_EQ(::stat(lab_->inHelperView("/Library/Application Support/VEK/witness.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0U);
  EXPECT_EQ(info.st_mode & 07777, 0644U);
  // Accepted generations 5, 6 and 7 leave no record; the two refusals and the retirement do.
  EXPECT_EQ(events(), (std::vector<std::string>{"witness-refused", "witness-refused", "witness-retire"}));
}

// Outside the lab: how the program starts, or refuses to.
TEST(ContainHelperProgram, ModesAndExitStatuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  const std::string helper = VEK_CONTAIN_HELPER;
  struct Case {
    // Goes to SCOPED_TRACE, so a failure names the case it came from.
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string err;
    std::string out;
  };
  const base::testing::TempFolder folder;
  // A copy is needed because the set-user-id bit must not be put on the built helper. Its folder
  // is opened to 0755 so that the unprivileged user can reach it.
  const fs::path setuidCopy = folder.path() / "helper";
  fs::copy_file(helper, setuidCopy);
  ::chmod(folder.path().c_str(), 0755);
  ::chmod(setuidCopy.c_str(), 04755);
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const auto nobody = [&](std::vector<std::string> rest) {
    // The first element is the program itself, which runTool takes separately, so only the options
    // are copied.
    std::vector<std::string> all(asNobody.begin() + 1, asNobody.end());
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // The cases follow the order of the checks in main. Helper plus flag makes two arguments, short
  // of the three exec mode needs, so it falls through to service mode and 78. /bin/sh is turned
  // away before any user check. The set-user-id copy has effective uid 0 and passes the first
  // check, but its real uid is 65534 and fails the second.
  const std::vector<Case> cases = {
      {"service mode, not root", nobody({helper}), 78, "com.vek.contain.helper must run as root (LaunchDaemon)\n", ""},
      {"two arguments are not the exec mode", nobody({helper, "--vek-exec-as-root"}), 78,
       "com.vek.contain.helper must run as root (LaunchDaemon)\n", ""},
      {"only bash", {"--vek-exec-as-root", "/bin/sh", "-c", "x"}, 77, "--vek-exec-as-root: only /bin/bash is allowed\n", ""},
      {"not root at all", nobody({helper, "--vek-exec-as-root", "/bin/bash", "-c", "id -u"}), 77,
       "--vek-exec-as-root: euid is not 0\n", ""},
      {"set-user-id makes no one root", nobody({setuidCopy.string(), "--vek-exec-as-root", "/bin/bash", "-c", "id -u"}), 77,
       "--vek-exec-as-root: uid is not 0\n", ""},
      {"root gets a root shell", {"--vek-exec-as-root", "/bin/bash", "-c", "id -u; echo $PATH"}, 0, "",
       "0\n/usr/bin:/bin:/usr/sbin:/sbin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading setpriv option tells which program to start: setpriv for the unprivileged cases,
    // the helper itself for those run as root.
    const bool viaSetpriv = c.arguments.front() == "--reuid=65534";
    const ToolRun run = runTool(viaSetpriv ? asNobody.front() : helper, c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, c.out);
  }
}

}  // namespace
}  // namespace vek::contain
