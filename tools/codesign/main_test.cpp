// The registry tool as an administrator runs it: exit statuses, standard output
// and error, and the registry file after each run, on private root-owned trees,
// copies of the system shell as executables and real processes running them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/sha256.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "base/testing/temp_tree.h"
#include "platform/linux/processes/code_identity_registry.h"
#include "tools/testing/tool_run.h"

namespace vek::tools {
namespace {

namespace fs = std::filesystem;
using base::CodeAnchor;
using base::CodeFacts;
using base::testing::ChildProcess;
using base::testing::contents;
using base::testing::TempTree;
using platform::CodeIdentityRegistry;
using testing::runTool;
using testing::ToolRun;

const std::string tool = VEK_CODESIGN_TOOL;
// Links are resolved once here, so the copies are made from the real file behind /bin/sh.
const std::string shell = fs::canonical("/bin/sh").string();

// Uses the project's own hasher, which is why the first test below compares the tool with
// sha256sum instead.
std::string hexOf(const std::string& path) {
  return platform::hexDigest(base::VEKSHA256::hash(contents(path)));
}

// What a registry entry prints as, spelled out rather than built by the code under test.
std::string entryLine(const std::string& sha256, const std::string& anchor, const std::string& identifier,
                      const std::string& team, const std::string& entitlements = "") {
  // The entitlements argument is pasted in as ready-made JSON: passing "a.b","c" with its quotes
  // gives ["a.b","c"], and the default gives an empty list.
  return "{\"anchor\":\"" + anchor + "\",\"entitlements\":[" + entitlements + "],\"identifier\":\"" + identifier +
         "\",\"sha256\":\"" + sha256 + "\",\"team\":\"" + team + "\"}";
}

// Everything about a path a write could change, the path itself not followed.
struct FileState {
  bool exists = false;
  std::string content;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // Lets a comparison notice a file that was replaced by another with the same content, owner and
  // mode.
  ino_t inode = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

FileState stateOf(const std::string& path) {
  struct stat info {};
  // A missing path gives the default state, so two looks at a path that stays missing compare
  // equal.
  if (::lstat(path.c_str(), &info) != 0) return {};
  // Content is read for regular files alone. For a link or a folder it stays empty, and the
  // comparison rests on the mode, owner, group and inode.
  return {true, S_ISREG(info.st_mode) ? contents(path) : "", info.st_mode, info.st_uid, info.st_gid, info.st_ino};
}

// Ends with the test, so that no test leaves a umask behind.
class Umask {
 public:
  // umask can be read only by setting it, so the one call both installs the new mask and yields
  // the old one to put back.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  // A copy would restore the mask a second time when it was destroyed, possibly in the middle of a
  // test.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// A process running `program` (a copy of the shell) until the test ends.
ChildProcess running(const std::string& program) {
  // The process is started with `sh` as its own name whatever the copy is called, so a binary that
  // picks its behaviour by that name still acts as a shell. After printing, `read x` keeps it
  // waiting on its input.
  ChildProcess child(program, {"-c", "echo ready; read x"}, {.zeroth = "sh"});
  // Waiting for this line proves that the copy is already executing. Without it the tool could
  // look at the process before the program had been started.
  EXPECT_EQ(child.readLine(), "ready");
  return child;
}

// Gives each test a tree of its own with an `etc` folder and a registry path inside it. The
// registry file itself does not exist until a test's first successful add, and helpers read
// `registry` at the time of the call, so a test may point it elsewhere.
class CodesignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the bodies may take `tree` to be
    // set.
    if (base::testing::runningUID() != 0) GTEST_SKIP() << "needs root: the registry and its folder must be root-owned";
    tree = std::make_unique<TempTree>();
    tree->folder("etc");
    registry = tree->path("etc/code-identity.json");
  }

  // A copy of the shell that runs as one, with bytes of its own after the end.
  std::string executable(const std::string& name) const {
    const std::string path = tree->path(name);
    fs::copy_file(shell, path);
    // The name makes the digests differ. Without it `first` and `second` would have the same
    // bytes, and so share a single registry entry.
    std::ofstream(path, std::ios::binary | std::ios::app) << name;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }

  // The tool on the test's registry.
  ToolRun codesign(std::vector<std::string> arguments) const {
    // Appended after the caller's words, so a test must not end its arguments with an option that
    // still lacks its value.
    arguments.insert(arguments.end(), {"--registry", registry});
    return runTool(tool, arguments);
  }

  ToolRun add(const std::string& exe, const std::string& identifier = "com.vek.app") const {
    return codesign({"add", exe, "--identifier", identifier, "--team", "ABCDE12345"});
  }

  CodeIdentityRegistry written() const {
    const auto parsed = CodeIdentityRegistry::parse(base::bytesOf(contents(registry)));
    // The error is streamed only when the expectation fails, which is the case in which there is
    // an error to read.
    EXPECT_TRUE(parsed) << parsed.error();
    // On a parse failure the test is already marked as failed; an empty registry lets it go on
    // without dereferencing a missing value.
    return parsed ? *parsed : CodeIdentityRegistry{};
  }

  void expectRootOwnedAndAlone() const {
    const FileState state = stateOf(registry);
    EXPECT_TRUE(S_ISREG(state.mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so a mode of 0100644
    // passes as 0644 and 0104644 would not.
    EXPECT_EQ(state.mode & 07777, 0644U);
    EXPECT_EQ(state.uid, 0U);
    EXPECT_EQ(state.gid, 0U);
    EXPECT_EQ(tree->listing("etc"), "code-identity.json") << "no temporary file left behind";
  }

  std::unique_ptr<TempTree> tree;
  std::string registry;
};

// A failure said in one line, naming the tool, with nothing on standard output.
void expectOneLineRefusal(const ToolRun& run, int status, const std::string& part) {
  EXPECT_EQ(run.status, status);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("vek-codesign: ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
}

TEST_F(CodesignTool, RegistersShowsChecksAndRemovesAnExecutable) {
  const std::string exe = executable("server");
  // An independent hasher over the same bytes, several read buffers long.
  const auto reference = runTool("/usr/bin/sha256sum", {exe});
  ASSERT_EQ(reference.status, 0);
  const std::string sha256 = reference.out.substr(0, 64);
  const std::string line = entryLine(sha256, "apple generic", "com.vek.server", "ABCDE12345", "\"a.b\",\"c\"");

  const auto added = codesign({"add", exe, "--identifier", "com.vek.server", "--team", "ABCDE12345", "--entitlement",
                               "c", "--entitlement", "a.b"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, line + "\n");
  EXPECT_TRUE(added.err.starts_with("vek-codesign: warning: ")) << "hardened, in the temporary folder: " << added.err;
  expectRootOwnedAndAlone();
  EXPECT_EQ(written().executables.at(sha256).facts,
            (CodeFacts{CodeAnchor::appleGeneric, "com.vek.server", "ABCDE12345", {"a.b", "c"}}));

  ChildProcess child = running(exe);
  for (const auto& target : std::vector<std::vector<std::string>>{{exe}, {"--pid", std::to_string(child.pid())}}) {
    SCOPED_TRACE(target.back());
    std::vector<std::string> show = {"show"};
    show.insert(show.end(), target.begin(), target.end());
    const auto shown = codesign(show);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, line + "\n");
    std::vector<std::string> check = {"check", "--requirement", "identifier \"com.vek.server\""};
    check.insert(check.end(), target.begin(), target.end());
    const auto checked = codesign(check);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out + checked.err, "");
  }

  const auto removed = codesign({"remove", exe});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out + removed.err, "");
  expectRootOwnedAndAlone();
  EXPECT_TRUE(written().executables.empty());

  expectOneLineRefusal(codesign({"remove", exe}), 1, exe + ": not registered in " + registry);
  const auto unregistered = codesign({"show", exe});
  EXPECT_EQ(unregistered.status, 1);
  EXPECT_EQ(unregistered.out, "{\"sha256\":\"" + sha256 + "\"}\n") << "the hash still tells what to register";
  EXPECT_EQ(unregistered.err, "vek-codesign: " + exe + ": unsigned code: not registered in " + registry + "\n");
}

// Registered as hardened, a file counts only installed as root's in root's
// folders: registering one that is not is allowed, with a warning.
TEST_F(CodesignTool, WarnsWhenHardenedCodeIsNotInstalledAsRoots) {
  const TempTree installed("/run");
  (void)installed.folder("bin", 0755, 0);
  const auto copy = [&](const std::string& name, mode_t mode) {
    const std::string path = installed.path("bin/" + name);
    fs::copy_file(executable(name), path);
    fs::permissions(path, static_cast<fs::perms>(mode));
    return path;
  };
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> more;
    std::string warning;  // part of it; empty: none
  };
  const std::vector<Case> cases = {
      {"installed", copy("installed", 0755), {}, ""},
      {"writable by its group", copy("group", 0775), {}, "bin/group is writable by others than root"},
      {"in the temporary folder", executable("temporary"), {}, "is writable by others than root"},
      {"not hardened", executable("debug"), {"--hardened", "no"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"add", c.path, "--identifier", "com.vek.app", "--team", "ABCDE12345"};
    arguments.insert(arguments.end(), c.more.begin(), c.more.end());
    const auto added = codesign(arguments);
    EXPECT_EQ(added.status, 0);
    if (c.warning.empty()) {
      EXPECT_EQ(added.err, "");
    } else {
      EXPECT_TRUE(added.err.starts_with("vek-codesign: warning: " + c.path + " is registered as hardened")) << added.err;
      EXPECT_NE(added.err.find(c.warning), std::string::npos) << added.err;
    }
  }
}

TEST_F(CodesignTool, AddReplacesTheEntryForTheSameBytesAndKeepsTheOthers) {
  const std::string first = executable("first");
  const std::string second = executable("second");
  ASSERT_EQ(add(first).status, 0);
  ASSERT_EQ(add(second, "com.vek.second").status, 0);
  // Options in any order, either spelling, the registry named before the subcommand.
  const auto replaced = runTool(tool, {"--registry=" + registry, "add", "--anchor=apple", "--team", "", first,
                                       "--identifier", "org.debian.first"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;

  // One entry per digest: three adds over two distinct files leave two entries, with the latest
  // facts for `first` and the earlier ones for `second`.
  const auto registered = written().executables;
  ASSERT_EQ(registered.size(), 2U);
  // An empty team that was given explicitly is stored as empty, whereas leaving out --team is a
  // usage error, as a later test shows.
  EXPECT_EQ(registered.at(hexOf(first)).facts, (CodeFacts{CodeAnchor::apple, "org.debian.first", "", {}}));
  EXPECT_EQ(registered.at(hexOf(second)).facts,
            (CodeFacts{CodeAnchor::appleGeneric, "com.vek.second", "ABCDE12345", {}}));
  expectRootOwnedAndAlone();
}

TEST_F(CodesignTool, WritesARootOwnedRegistryWhateverTheUmask) {
  const std::string first = executable("first");
  const std::string second = executable("second");
  // The tool inherits this mask. With nothing masked, a file created with too wide a mode would
  // keep it, so the 0644 expected below has to be the tool's own doing.
  const Umask open(0);
  ASSERT_EQ(add(first).status, 0);
  expectRootOwnedAndAlone();

  // A trusted registry kept private by hand is put back to the usual mode, and
  // replaced by a new file rather than rewritten in place.
  ASSERT_EQ(::chmod(registry.c_str(), 0600), 0);
  const FileState before = stateOf(registry);
  ASSERT_EQ(add(second).status, 0);
  expectRootOwnedAndAlone();
  // Rewriting the file in place would have kept its inode, so content and mode alone could not
  // tell the two apart.
  EXPECT_NE(stateOf(registry).inode, before.inode);
  EXPECT_EQ(written().executables.size(), 2U);
}

// Each case registers one executable, spoils the registry or its folder in one way, and then
// expects the writers to refuse without changing anything and the readers to treat the listed code
// as unsigned. The same reason must appear in every refusal.
TEST_F(CodesignTool, NeverTrustsNorWritesOverARegistryTheRulesRefuse) {
  struct Case {
    std::string name;
    // Spoils the tree whose registry lists the executable `listed`.
    std::function<void(const TempTree&, const std::string& registry)> spoil;
    std::string reason;
  };
  // A failed assertion in these helpers leaves only the lambda, not the test, though the test is
  // still marked as failed.
  const auto chmodTo = [](const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); };
  const auto chownTo = [](const std::string& path, int uid) {
    // Changes the path itself rather than what a link points to; the group value of -1 leaves the
    // group as it is.
    ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)), 0);
  };
  const std::vector<Case> cases = {
      {"group-writable registry", [&](const TempTree&, const std::string& r) { chmodTo(r, 0664); },
       "is not trusted: group/other writable"},
      {"registry owned by another user", [&](const TempTree&, const std::string& r) { chownTo(r, base::testing::otherUID); },
       "is not trusted: not owned by uid 0"},
      {"registry a link to a trusted file",
       [](const TempTree& t, const std::string& r) {
         // The moved file keeps its owner and mode, so the link put in its place is what has to
         // cause the refusal.
         t.folder("elsewhere");
         fs::rename(r, t.path("elsewhere/code-identity.json"));
         t.link("etc/code-identity.json", t.path("elsewhere/code-identity.json"));
       },
       "is not trusted: a symbolic link"},
      {"registry not a file",
       [](const TempTree&, const std::string& r) {
         // A folder takes the place of the file, so the path exists and is no link, yet is not a
         // regular file.
         fs::remove(r);
         fs::create_directory(r);
       },
       "is not trusted: not a regular file"},
      {"registry that does not parse",
       [](const TempTree&, const std::string& r) { std::ofstream(r, std::ios::app) << ","; }, "does not parse"},
      {"group-writable folder", [&](const TempTree& t, const std::string&) { chmodTo(t.path("etc"), 0775); },
       "etc is group/other writable"},
      {"folder owned by another user",
       [&](const TempTree& t, const std::string&) { chownTo(t.path("etc"), base::testing::otherUID); },
       "etc not owned by uid 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called again by hand so that each case starts on a new tree with an unspoiled `etc`, and
    // `registry` points into it.
    SetUp();
    const std::string listed = executable("listed");
    const std::string other = executable("other");
    // Must come before the spoiling: it creates the registry that the case then damages, and gives
    // the remove below an entry it could have erased.
    ASSERT_EQ(add(listed).status, 0);
    c.spoil(*tree, registry);
    // Taken after the spoiling, so that any difference found later comes from the tool's own runs.
    const FileState before = stateOf(registry);
    const std::string listing = tree->listing("etc");

    expectOneLineRefusal(add(other), 1, c.reason);
    expectOneLineRefusal(codesign({"remove", listed}), 1, c.reason);
    EXPECT_EQ(stateOf(registry), before);
    // Catches a temporary file left in the folder, which the state of the registry path alone
    // would not show.
    EXPECT_EQ(tree->listing("etc"), listing);

    // Readers take it as no registry at all: the listed code is unsigned.
    ChildProcess child = running(listed);
    for (const auto& target : std::vector<std::vector<std::string>>{{listed}, {"--pid", std::to_string(child.pid())}}) {
      SCOPED_TRACE(target.back());
      // The listed code is registered as apple generic, which meets this requirement when the
      // registry is accepted. The refusal therefore comes from the registry and not from the
      // facts.
      std::vector<std::string> check = {"check", "--requirement", "!anchor apple"};
      check.insert(check.end(), target.begin(), target.end());
      expectOneLineRefusal(codesign(check), 1, c.reason);
      std::vector<std::string> show = {"show"};
      show.insert(show.end(), target.begin(), target.end());
      const auto shown = codesign(show);
      EXPECT_EQ(shown.status, 1);
      EXPECT_EQ(shown.out, "{\"sha256\":\"" + hexOf(listed) + "\"}\n");
      // Searched for directly rather than through expectOneLineRefusal, which demands an empty
      // standard output, while show still prints the hash.
      EXPECT_NE(shown.err.find(c.reason), std::string::npos) << shown.err;
    }
  }
}

TEST_F(CodesignTool, CreatesTheRegistryOnlyInATrustedFolder) {
  const std::string exe = executable("server");
  // codesign() and add() pick up the new path from here on.
  registry = tree->path("missing/code-identity.json");
  expectOneLineRefusal(add(exe), 1, "directory " + tree->path("missing") + " missing");
  // The refusal must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(tree->path("missing")));

  tree->folder("open", 0777);
  registry = tree->path("open/code-identity.json");
  expectOneLineRefusal(add(exe), 1, "open is group/other writable");
  // An empty listing rules out both a registry and a leftover temporary file.
  EXPECT_EQ(tree->listing("open"), "");
}

TEST_F(CodesignTool, CheckMeetsTheRegisteredFactsAndRefusesWhatDoesNotParse) {
  const std::string exe = executable("server");
  // Differs from `server` only in the bytes after the end, which is enough to make it unregistered
  // code.
  const std::string stranger = executable("stranger");
  ASSERT_EQ(codesign({"add", exe, "--identifier", "com.vek.server", "--team", "ABCDE12345", "--entitlement",
                      "com.vek.listen"})
                .status,
            0);
  ChildProcess child = running(exe);
  ChildProcess strangerChild = running(stranger);
  struct Case {
    std::string requirement;
    int registered;  // the status for the registered code
    int unregistered;
  };
  // The registered code is apple generic, so plain `anchor apple` fails with 1. In the third row
  // the identifier is wrong, but the entitlement is present and the `or` holds, giving 0. Texts
  // that do not parse give 2 in both columns, because they are judged before any code is looked
  // up.
  const std::vector<Case> cases = {
      {"anchor apple generic and identifier \"com.vek.server\" and certificate leaf[subject.OU] = \"ABCDE12345\"", 0, 1},
      {"anchor apple", 1, 1},
      {"identifier \"com.vek.other\" or entitlement[\"com.vek.listen\"] exists", 0, 1},
      {"certificate leaf[subject.OU] = \"OTHERTEAM0\"", 1, 1},
      // Unsigned code fails even a requirement made only of negations.
      {"!anchor apple", 0, 1},
      {"!identifier \"com.vek.other\"", 0, 1},
      {"", 2, 2},
      {"   ", 2, 2},
      {"anchor", 2, 2},
      {"identifier \"com.vek.server", 2, 2},
      {"anchor apple generic and", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requirement);
    // Each requirement is run four times: registered and unregistered code, each as a file and as
    // a process.
    const std::vector<std::pair<std::vector<std::string>, int>> targets = {
        {{exe}, c.registered},
        {{"--pid", std::to_string(child.pid())}, c.registered},
        {{stranger}, c.unregistered},
        {{"--pid", std::to_string(strangerChild.pid())}, c.unregistered},
    };
    for (const auto& [target, status] : targets) {
      SCOPED_TRACE(target.back());
      std::vector<std::string> arguments = {"check", "--requirement", c.requirement};
      arguments.insert(arguments.end(), target.begin(), target.end());
      const auto checked = codesign(arguments);
      EXPECT_EQ(checked.status, status) << checked.err;
      EXPECT_EQ(checked.out, "");
      if (status == 2) {
        EXPECT_TRUE(checked.err.starts_with("vek-codesign: the requirement does not parse")) << checked.err;
      }
    }
  }
  // A missing target alone would exit 1 and an empty requirement alone 2, so the status shows
  // which of the two is judged first.
  const auto first = codesign({"check", "--requirement", "", tree->path("missing")});
  EXPECT_EQ(first.status, 2) << "the requirement is judged before the target";
}

TEST_F(CodesignTool, BadTargetsAreNeverAccepted) {
  const std::string exe = executable("server");
  ASSERT_EQ(add(exe).status, 0);
  // Killed and ended but not reaped before the tool runs, so its pid still exists while the
  // executable behind it is gone.
  ChildProcess zombie = running(exe);
  zombie.kill(SIGKILL);
  zombie.waitUntilEnded();
  // Reaped by the wait below, unlike the zombie, so its pid no longer names anything.
  ChildProcess gone = running(exe);
  gone.kill(SIGKILL);
  (void)gone.wait();
  // A second thread of this very process: /proc answers for its id as well.
  std::promise<pid_t> started;
  std::promise<void> finish;
  // The thread publishes its id and then blocks until `finish` is set, which keeps the id alive
  // while the tool is asked about it.
  std::thread thread([&] {
    started.set_value(::gettid());
    finish.get_future().wait();
  });
  // Blocks until the thread has started and reported its id.
  const std::string tid = std::to_string(started.get_future().get());
  const FileState before = stateOf(registry);

  struct Case {
    std::vector<std::string> target;
    std::string reason;
  };
  const std::vector<Case> files = {
      {{tree->path("missing")}, tree->path("missing") + ": No such file or directory"},
      {{tree->root()}, tree->root() + ": a folder, not an executable file"},
      {{"/dev/null"}, "/dev/null: not a regular file"},
  };
  // 0 and -1 fail as numbers that cannot be a process, and 99999999999 is above the 32-bit maximum
  // of 2147483647. The other three pass the range check and are refused by what the system says of
  // them.
  const std::vector<Case> processes = {
      {{"--pid", "0"}, "pid 0 is not a process"},
      {{"--pid", "-1"}, "pid -1 is not a process"},
      {{"--pid", "99999999999"}, "no process 99999999999"},
      {{"--pid", std::to_string(gone.pid())}, "no process " + std::to_string(gone.pid())},
      {{"--pid", std::to_string(zombie.pid())}, "process " + std::to_string(zombie.pid()) + " has no executable"},
      {{"--pid", tid}, tid + " is a thread of process " + std::to_string(::getpid()) + ", not a process"},
  };
  // Holds pointers to the two lists above, so they have to stay in place until the loop is done.
  std::vector<std::pair<std::vector<std::string>, const std::vector<Case>*>> runs = {
      {{"show"}, &files},
      {{"show"}, &processes},
      {{"check", "--requirement", "!anchor apple"}, &files},
      {{"check", "--requirement", "!anchor apple"}, &processes},
      {{"add", "--identifier", "x", "--team", "ABCDE12345"}, &files},
      {{"remove"}, &files},
  };
  for (const auto& [subcommand, cases] : runs) {
    for (const auto& c : *cases) {
      SCOPED_TRACE(subcommand.front() + " " + c.target.back());
      std::vector<std::string> arguments = subcommand;
      arguments.insert(arguments.end(), c.target.begin(), c.target.end());
      expectOneLineRefusal(codesign(arguments), 1, c.reason);
    }
  }
  // Covers the add and remove runs in particular: a refused target must leave the existing entry
  // and the file itself as they were.
  EXPECT_EQ(stateOf(registry), before);
  // Has to come before the join, which would otherwise wait for a thread that is itself waiting
  // for this value.
  finish.set_value();
  thread.join();
}

TEST_F(CodesignTool, AProcessCountsByTheBytesItRunsNotWhatIsNowAtItsPath) {
  const std::string exe = executable("server");
  ASSERT_EQ(add(exe, "com.vek.server").status, 0);
  // Computed now because hexOf reads whatever is at the path, and the path is about to hold other
  // bytes.
  const std::string line = entryLine(hexOf(exe), "apple generic", "com.vek.server", "ABCDE12345");
  ChildProcess child = running(exe);
  const std::string pid = std::to_string(child.pid());

  // An update: new bytes renamed over the path the process was started from.
  const std::string next = tree->path("server.next");
  fs::copy_file(shell, next);
  std::ofstream(next, std::ios::binary | std::ios::app) << "tampered";
  // The rename changes which file the path names, while the running process keeps the old one.
  // Overwriting the file in place would not show this, as Linux refuses to write to a running
  // executable.
  fs::rename(next, exe);

  const auto shown = codesign({"show", "--pid", pid});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, line + "\n");
  EXPECT_EQ(codesign({"check", "--requirement", "identifier \"com.vek.server\"", "--pid", pid}).status, 0);
  EXPECT_EQ(codesign({"show", exe}).status, 1) << "the file now at the path is not registered";

  // Registering what is now at the path grants the running process nothing more.
  ASSERT_EQ(codesign({"add", exe, "--identifier", "com.vek.new", "--team", "ABCDE12345"}).status, 0);
  // The new facts are stored under the digest of the new bytes. The process still hashes to the
  // old digest, whose entry says com.vek.server, so the check fails with 1.
  EXPECT_EQ(codesign({"check", "--requirement", "identifier \"com.vek.new\"", "--pid", pid}).status, 1);

  // Takes away the path altogether; the kernel keeps the file's bytes for as long as the process
  // runs them.
  fs::remove(exe);
  const auto deleted = codesign({"show", "--pid", pid});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, line + "\n") << "deleted, still running";
}

TEST_F(CodesignTool, BadArgumentsExitTwoWithAUsageLine) {
  const std::string exe = executable("server");
  // Beyond missing and unknown words, these cover values that are present but refused, such as an
  // empty identifier or one with a line break, and an option given twice, even when the two are
  // spelled differently as in `--registry a --registry=b`.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"sign", exe},
      {"--verbose", "show", exe},
      {"add", exe, "--identifier", "x"},
      {"add", exe, "--team", "ABCDE12345"},
      {"add", "--identifier", "x", "--team", "ABCDE12345"},
      {"add", exe, exe, "--identifier", "x", "--team", "ABCDE12345"},
      {"add", exe, "--identifier", "", "--team", "ABCDE12345"},
      {"add", exe, "--identifier", "a\nb", "--team", "ABCDE12345"},
      {"add", exe, "--identifier", "x", "--identifier", "y", "--team", "ABCDE12345"},
      {"add", exe, "--identifier", "x", "--team", "ABCDE12345", "--anchor", "trusted"},
      {"add", exe, "--identifier", "x", "--team", "ABCDE12345", "--entitlement", ""},
      {"add", exe, "--identifier", "x", "--team", "ABCDE12345", "--pid", "1"},
      {"remove"},
      {"show"},
      {"show", exe, "--pid", "1"},
      {"show", "--pid", "12x"},
      {"show", "--pid", ""},
      {"show", exe, "--pid"},
      {"show", exe, "--verbose"},
      {"check", exe},
      {"check", "--requirement", "anchor apple"},
      {"show", exe, "--registry", ""},
      {"show", exe, "--registry", "a", "--registry=b"},
      {"--registry", "a", "--registry", "b", "show", exe},
      {"show", exe, "--registry"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    // The brackets keep empty words and word boundaries visible in the trace: the case with an
    // empty pid reads [show][--pid][].
    for (const auto& word : arguments) shown += "[" + word + "]";
    SCOPED_TRACE(shown);
    // On the test's registry unless the case names one.
    std::vector<std::string> words = arguments;
    // Put in front, not appended as codesign() does. In the case that ends in a bare `--pid`, an
    // appended `--registry` could be taken for the missing value, and the case would test
    // something else.
    if (std::ranges::find(arguments, "--registry") == arguments.end()) words.insert(words.begin(), {"--registry", registry});
    const auto run = runTool(tool, words);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("vek-codesign: ")) << run.err;
    EXPECT_NE(run.err.find("\nusage: vek-codesign "), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(registry)) << "nothing was run";

  // Asking for help is a success printed on standard output, even though the executable that add
  // needs is absent.
  const auto help = runTool(tool, {"add", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vek-codesign add EXE")) << help.out;
}

// Starts one add per executable before waiting for any of them, so that their read-change-write
// cycles can overlap. If two tools worked from the same old registry, the later write would drop
// the other's entry.
TEST_F(CodesignTool, ConcurrentAddsKeepEveryEntry) {
  constexpr int writers = 12;
  std::vector<std::string> exes;
  std::vector<ChildProcess> runs;
  // The names exe0 to exe11 give each copy its own digest, so twelve adds must leave twelve
  // entries.
  for (int i = 0; i < writers; ++i) exes.push_back(executable("exe" + std::to_string(i)));
  for (const auto& exe : exes) {
    runs.emplace_back(tool, std::vector<std::string>{"add", exe, "--identifier", "com.vek.x", "--team", "ABCDE12345",
                                                     "--registry", registry});
  }
  for (auto& run : runs) EXPECT_EQ(run.wait(), 0);
  const auto registered = written().executables;
  EXPECT_EQ(registered.size(), exes.size());
  // The size shows that nothing was lost or added; this shows that the keys are the right ones and
  // names any executable that is missing.
  for (const auto& exe : exes) EXPECT_TRUE(registered.contains(hexOf(exe))) << exe;
  expectRootOwnedAndAlone();
}

}  // namespace
}  // namespace vek::tools
