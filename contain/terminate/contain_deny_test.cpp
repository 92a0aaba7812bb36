/*
 * Tests the rules that decide whether a process may be terminated, by altering facts that would
 * otherwise be acceptable. passing() builds facts to which reason() raises no objection; the table
 * test spoils one copy per case and compares the refusal text. Another test feeds near misses of
 * the protected folders, which must still pass. The last test keeps a single object and removes
 * its objections one by one, so it pins the order of the checks and its steps depend on each
 * other.
 */
#include "contain/terminate/contain_deny.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vek::contain {
namespace {

// reason() prints this value in one refusal and compares nothing with it; the vekTeam fact
// decides.
constexpr std::string_view team = "ABCDE12345";

// Facts of a target every rule lets through; each case spoils one thing.
ContainTargetFacts passing() {
  // 4242 differs from both 100 and 200, none of the three ids is 0, and /usr/local/bin/ matches no
  // protected prefix and lies outside /Users/u. A new rule in reason() has to accept these values,
  // or the table cases may fail for the wrong cause.
  return ContainTargetFacts{
      .pid = 4242,
      .identity = ContainProcIdentity{.pid = 4242, .uid = 501, .ruid = 501, .svuid = 501, .startSec = 1700000000},
      .path = "/usr/local/bin/server",
      .argv = std::vector<std::string>{"server", "--port", "8080"},
      .signing = ContainSigningFacts{},
      .selfPID = 100,
      .callerPID = 200,
      .homeDir = "/Users/u",
  };
}

TEST(ContainDeny, APlainUserProgramPasses) {
  EXPECT_EQ(ContainDeny::reason(passing(), team), std::nullopt);
  auto facts = passing();
  facts.argv = std::vector<std::string>{};
  EXPECT_EQ(ContainDeny::reason(facts, team), std::nullopt) << "an empty argument list is readable";
  // The changes pile up on the same object. With homeDir still /Users/u this path would be refused
  // as an OpenClaw tool, so a pass shows that the folder rule is skipped.
  facts.callerPID = -1;
  facts.homeDir = std::nullopt;
  facts.path = "/Users/u/.openclaw/tools/x";
  EXPECT_EQ(ContainDeny::reason(facts, team), std::nullopt) << "no known home directory, no tool folder";
  facts.homeDir = "";
  EXPECT_EQ(ContainDeny::reason(facts, team), std::nullopt) << "an empty home directory counts as unknown";
}

TEST(ContainDeny, EachRuleWithItsText) {
  struct Case {
    const char* name;
    std::function<void(ContainTargetFacts&)> spoil;
    std::string reason;
  };
  // The cases follow the order of the checks in reason(). The three root cases each zero one id
  // and leave the other two at 501, which shows that a single one is enough.
  const std::vector<Case> cases = {
      {"pid 1", [](auto& f) { f.pid = 1; }, "pid 1 is system"},
      {"pid 0", [](auto& f) { f.pid = 0; }, "pid 0 is system"},
      {"negative pid", [](auto& f) { f.pid = -7; }, "pid -7 is system"},
      {"own pid", [](auto& f) { f.selfPID = f.pid; }, "own pid"},
      {"caller", [](auto& f) { f.callerPID = f.pid; }, "the requesting app itself"},
      {"no identity", [](auto& f) { f.identity = std::nullopt; }, "process identity unreadable"},
      {"effective root", [](auto& f) { f.identity->uid = 0; }, "root-owned process (never killed)"},
      {"real root", [](auto& f) { f.identity->ruid = 0; }, "root-owned process (never killed)"},
      {"saved root alone", [](auto& f) { f.identity->svuid = 0; }, "root-owned process (never killed)"},
      {"system flag", [](auto& f) { f.identity->flags = 0x1; }, "system process flag"},
      {"no path", [](auto& f) { f.path = std::nullopt; }, "executable path unreadable"},
      {"relative path", [](auto& f) { f.path = "bin/server"; }, "executable path unreadable"},
      {"empty path", [](auto& f) { f.path = ""; }, "executable path unreadable"},
      {"/System/", [](auto& f) { f.path = "/System/Library/x"; }, "OS location /System/"},
      {"/usr/bin/", [](auto& f) { f.path = "/usr/bin/x"; }, "OS location /usr/bin/"},
      {"/usr/sbin/", [](auto& f) { f.path = "/usr/sbin/x"; }, "OS location /usr/sbin/"},
      {"/usr/libexec/", [](auto& f) { f.path = "/usr/libexec/x"; }, "OS location /usr/libexec/"},
      {"/usr/lib/", [](auto& f) { f.path = "/usr/lib/x"; }, "OS location /usr/lib/"},
      {"/usr/share/", [](auto& f) { f.path = "/usr/share/x"; }, "OS location /usr/share/"},
      {"/bin/", [](auto& f) { f.path = "/bin/x"; }, "OS location /bin/"},
      {"/sbin/", [](auto& f) { f.path = "/sbin/x"; }, "OS location /sbin/"},
      {"/Library/Apple/", [](auto& f) { f.path = "/Library/Apple/x"; }, "OS location /Library/Apple/"},
      {"helper tools", [](auto& f) { f.path = "/Library/PrivilegedHelperTools/x"; },
       "OS location /Library/PrivilegedHelperTools/"},
      {"OpenClaw tool", [](auto& f) { f.path = "/Users/u/.openclaw/tools/x"; },
       "OpenClaw tool (/Users/u/.openclaw/tools/)"},
      {"OpenClaw tool nested", [](auto& f) { f.path = "/Users/u/.openclaw/tools/a/b"; },
       "OpenClaw tool (/Users/u/.openclaw/tools/)"},
      {"no arguments", [](auto& f) { f.argv = std::nullopt; }, "arguments unreadable"},
      {"no signature", [](auto& f) { f.signing = std::nullopt; }, "code signature unreadable"},
      {"Apple signed", [](auto& f) { f.signing->appleSigned = true; }, "Apple / platform signed"},
      {"platform binary", [](auto& f) { f.signing->platform = true; }, "Apple / platform signed"},
      {"own team", [](auto& f) { f.signing->vekTeam = true; }, "signed by VEK's own team ABCDE12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = passing();
    c.spoil(facts);
    // A target that slips through yields nullopt, which equals no string, so the case fails then
    // too.
    EXPECT_EQ(ContainDeny::reason(facts, team), c.reason);
  }
}

TEST(ContainDeny, PrefixesArePlainCaseSensitiveTextPrefixes) {
  // The match includes the final slash, so /usr/bin and /usr/binary/x both miss "/usr/bin/". In
  // the same way /Users/uv/ departs from /Users/u/.openclaw/tools/ right after the u. /system/x
  // and .OpenClaw miss by letter case alone.
  const std::vector<std::string> passes = {
      "/usr/local/bin/x",
      "/usr/binary/x",
      "/usr/bin",
      "/system/x",
      "/Library/Application Support/x",
      "/Users/u/.openclaw/toolsx",
      "/Users/u/.OpenClaw/tools/x",
      "/Users/uv/.openclaw/tools/x",
      "/opt/bin/x",
  };
  for (const auto& path : passes) {
    SCOPED_TRACE(path);
    auto facts = passing();
    facts.path = path;
    EXPECT_EQ(ContainDeny::reason(facts, team), std::nullopt);
  }
}

TEST(ContainDeny, FirstObjectionWins) {
  // A root-owned, flagless system binary with nothing else readable.
  ContainTargetFacts facts{.pid = 4242,
                           .identity = ContainProcIdentity{.flags = 0x1},
                           .path = "/usr/bin/x",
                           .selfPID = 4242,
                           .callerPID = 4242};
  EXPECT_EQ(ContainDeny::reason(facts, team), "own pid");
  facts.selfPID = 1;
  EXPECT_EQ(ContainDeny::reason(facts, team), "the requesting app itself");
  facts.callerPID = -1;
  // The ids were left at their defaults, which count as root here. Flag 0x1 and the path in
  // /usr/bin/ would be refused too, but are checked later.
  EXPECT_EQ(ContainDeny::reason(facts, team), "root-owned process (never killed)");
  facts.identity = ContainProcIdentity{.uid = 5, .ruid = 5, .svuid = 5, .flags = 0x1};
  EXPECT_EQ(ContainDeny::reason(facts, team), "system process flag");
  facts.identity->flags = 0x2;
  EXPECT_EQ(ContainDeny::reason(facts, team), "OS location /usr/bin/") << "only bit 0x1 marks a system process";
  facts.path = "/opt/x";
  // homeDir is unset, so after the path the next check to object is the one for argv, ahead of the
  // equally absent signing.
  EXPECT_EQ(ContainDeny::reason(facts, team), "arguments unreadable");
  facts.argv = std::vector<std::string>{"x"};
  facts.signing = ContainSigningFacts{.appleSigned = true, .vekTeam = true};
  // Both signing facts are set; the Apple check runs before the one for the own team.
  EXPECT_EQ(ContainDeny::reason(facts, team), "Apple / platform signed");
}

}  // namespace
}  // namespace vek::contain
