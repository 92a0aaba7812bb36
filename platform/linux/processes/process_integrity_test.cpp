// Hardened code against real processes: copies of the system shell installed in a
// root-owned folder, run as an unprivileged user the way an attacker would run the
// genuine client: plainly, set-group-id as installed, with a library preloaded
// from the user's own folder, and under a tracer attached after the check.
#include "platform/linux/processes/process_integrity.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "base/testing/temp_tree.h"
#include "base/unique_fd.h"
#include "platform/linux/processes/code_identity_registry.h"
#include "platform/linux/processes/process_code_facts.h"
#include "platform/linux/processes/registry_peer_verifier.h"
#include "platform/linux/processes/testing/hardened_copies.h"

namespace vek::platform {
namespace {

namespace fs = std::filesystem;
using base::testing::ChildProcess;
using base::testing::otherUID;
using base::testing::TempTree;

const std::string shell = fs::canonical("/bin/sh").string();
class ProcessIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: processes of another user, set-group-id files, ptrace";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    copies = std::make_unique<testing::HardenedCopies>(shell);
    ASSERT_FALSE(copies->hardened.empty() || copies->plain.empty() || copies->inject.empty());
    hardened = copies->hardened;
    plain = copies->plain;
  }

  // `program` run as nobody (or as root), with `environment` before it; says
  // "ready" once the program itself runs.
  static ChildProcess start(const std::string& program, bool asNobody, const std::string& environment = "") {
    std::vector<std::string> arguments = {"-i", environment.empty() ? "VEK_TEST=1" : environment};
    if (asNobody) {
      arguments.insert(arguments.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    arguments.insert(arguments.end(), {program, "-c", "echo ready; read x"});
    ChildProcess child("/usr/bin/env", arguments, {.zeroth = "env"});
    EXPECT_EQ(child.readLine(std::chrono::seconds(10)), "ready");
    return child;
  }

  // What ProcessIntegrity finds wrong with the process `pid`.
  std::optional<std::string> problemOf(pid_t pid) {
    const auto running = RunningExecutable::open(pid);
    if (!running) return "cannot open: " + running.error();
    struct stat info {};
    if (::fstat(running->fd(), &info) != 0) return std::string("cannot stat");
    return integrity.problem({.folder = running->process()}, info.st_dev, info.st_ino);
  }

  std::unique_ptr<testing::HardenedCopies> copies;
  std::string hardened;
  std::string plain;
  ProcessIntegrity integrity;
};

TEST_F(ProcessIntegrityTest, OnlyAnUntouchedSecureStartCounts) {
  const std::string inject = "LD_PRELOAD=" + copies->inject;
  struct Case {
    std::string name;
    std::string program;
    bool asNobody;
    std::string environment;
    std::string problem;  // empty: counts as its code
  };
  const std::vector<Case> cases = {
      {"installed set-group-id, run by a user", hardened, true, "", ""},
      {"the same with a library preloaded: the loader ignores it", hardened, true, inject, ""},
      {"not set-group-id, run by a user", plain, true, "", "not in secure-execution mode"},
      {"not set-group-id, run by a user with a library preloaded", plain, true, inject,
       "not in secure-execution mode"},
      {"started by root", plain, false, "", ""},
      {"started by root with a library from a user's folder", plain, false, inject,
       "foreign code mapped: " + copies->tree().path("home") + " is not root's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child = start(c.program, c.asNobody, c.environment);
    EXPECT_EQ(problemOf(child.pid()).value_or(""), c.problem);
  }
}

TEST_F(ProcessIntegrityTest, ATracerAttachedAfterTheCheckIsSeenOnTheNextLook) {
  const std::string listing = "{\"version\":1,\"executables\":[" +
                              CodeIdentityRegistry::entry(base::VEKSHA256::hash(base::testing::contents(hardened)),
                                                          base::CodeFacts{base::CodeAnchor::appleGeneric, "com.vek.app",
                                                                          "VEKTEAM000", {}}) +
                              "]}";
  ProcessCodeFacts facts([registry = std::make_shared<const CodeIdentityRegistry>(
                              *CodeIdentityRegistry::parse(base::bytesOf(listing)))]() {
    return base::Expected<ProcessCodeFacts::Registry, std::string>(registry);
  });
  ChildProcess child = start(hardened, true);
  const auto code = facts.codeOf(child.pid());
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->identifier, "com.vek.app");

  const base::UniqueFd process(
      ::open(("/proc/" + std::to_string(child.pid())).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // As a connection looks: the status file held open, read again for each look.
  const base::UniqueFd status(::openat(process.get(), "status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(process && status);
  struct stat info {};
  ASSERT_EQ(::stat(hardened.c_str(), &info), 0);
  const ExecutableVersion version = ExecutableVersion::of(info);
  const ProcessFiles looks[] = {{.folder = process.get()}, {.folder = process.get(), .status = status.get()}};
  for (const ProcessFiles& files : looks) EXPECT_EQ(facts.problemNow(files, version), std::nullopt);

  ASSERT_EQ(::ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0);
  for (const ProcessFiles& files : looks) {
    EXPECT_EQ(facts.problemNow(files, version), "traced by process " + std::to_string(::getpid()));
  }
  const auto traced = facts.codeOf(child.pid());
  ASSERT_FALSE(traced);
  EXPECT_NE(traced.error().find("traced by process"), std::string::npos) << traced.error();

  // The plain copy, same bytes registered hardened: never counts, as nobody runs it.
  ChildProcess unhardened = start(plain, true);
  const auto refused = facts.codeOf(unhardened.pid());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not in secure-execution mode"), std::string::npos) << refused.error();
}

TEST_F(ProcessIntegrityTest, LibrariesAreVettedOncePerFile) {
  ChildProcess first = start(plain, false);
  ChildProcess second = start(plain, false);
  EXPECT_EQ(problemOf(first.pid()), std::nullopt);
  const auto vetted = integrity.librariesVetted();
  EXPECT_GT(vetted, 0U);
  EXPECT_EQ(problemOf(second.pid()), std::nullopt);
  EXPECT_EQ(problemOf(first.pid()), std::nullopt);
  EXPECT_EQ(integrity.librariesVetted(), vetted);
}

TEST(RootLibrary, EveryFolderUpToTheRootIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: root-owned trees";
  const TempTree tree("/run");
  tree.folder("lib", 0755, 0);
  tree.folder("open", 0777, 0);
  tree.folder("theirs", 0755, otherUID);
  const auto libraryAt = [&](const std::string& relative, mode_t mode, int owner) {
    const std::string path = tree.file(relative, "code", mode, owner);
    struct stat info {};
    ::stat(path.c_str(), &info);
    return std::pair{path, info};
  };
  struct Case {
    std::string name;
    std::pair<std::string, struct stat> file;
    std::string problemPart;  // empty: none
  };
  const std::vector<Case> cases = {
      {"root's, in root's folders", libraryAt("lib/a.so", 0755, 0), ""},
      {"writable by the group", libraryAt("lib/b.so", 0775, 0), "is writable by others than root"},
      {"someone else's file", libraryAt("lib/c.so", 0755, otherUID), "is not root's"},
      {"in a folder anyone may write", libraryAt("open/d.so", 0755, 0), "open is writable by others than root"},
      {"in someone else's folder", libraryAt("theirs/e.so", 0755, 0), "theirs is not root's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& [path, info] = c.file;
    const auto problem = rootLibraryProblem(path, ::major(info.st_dev), ::minor(info.st_dev), info.st_ino);
    if (c.problemPart.empty()) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      ASSERT_TRUE(problem);
      EXPECT_NE(problem->find(c.problemPart), std::string::npos) << *problem;
    }
  }
  const auto& [path, info] = cases[0].file;
  EXPECT_TRUE(rootLibraryProblem(path, ::major(info.st_dev), ::minor(info.st_dev), info.st_ino + 1))
      << "another file now at the path";
  const auto otherDevice = ::major(info.st_dev) + 1;
  EXPECT_TRUE(rootLibraryProblem(path, otherDevice, ::minor(info.st_dev), info.st_ino))
      << "the same inode number on another device";
  EXPECT_EQ(rootLibraryProblem(path, otherDevice, ::minor(info.st_dev), info.st_ino, DeviceMatch::inodeOnly), std::nullopt)
      << "a device an overlay shows differently, for a process that resolves paths as we do";
  EXPECT_TRUE(rootLibraryProblem(path, otherDevice, ::minor(info.st_dev), info.st_ino + 1, DeviceMatch::inodeOnly))
      << "the inode still counts";
  tree.link("lib/link.so", path);
  EXPECT_TRUE(rootLibraryProblem(tree.path("lib/link.so"), ::major(info.st_dev), ::minor(info.st_dev), info.st_ino))
      << "a link is not followed";
}

// The kernel's answer to the query and the map text list the same executable
// mappings (the text also lists the kernel's [vsyscall] page).
TEST(ExecutableMappings, TheQueryAndTheTextAgree) {
  const base::UniqueFd self(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto queried = executableMappings(self.get(), ProcessIntegrity::maxMapBytes, MapSource::query);
  auto read = executableMappings(self.get(), ProcessIntegrity::maxMapBytes, MapSource::text);
  ASSERT_TRUE(queried);
  ASSERT_TRUE(read);
  std::erase_if(*read, [](const IntegrityText::Mapping& mapping) { return mapping.path == "[vsyscall]"; });
  EXPECT_EQ(*queried, *read);
  EXPECT_FALSE(queried->empty());
  EXPECT_FALSE(executableMappings(-1, ProcessIntegrity::maxMapBytes)) << "no process, no map";
}

// Paths in a process's map name the same files here only while it shares our
// mount namespace and root; a process in a namespace of its own may have anything
// mounted at a root-owned path, and only root could have mounted it while the
// process shares our user namespace.
TEST(RootLibrary, PathsResolveAsOursOnlyInOurMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    bool same;
    bool rootsMounts;
  };
  const std::vector<Case> cases = {
      {"ours", "/bin/sleep", {"10"}, true, true},
      {"a mount namespace of its own", "/usr/bin/unshare", {"-m", "/bin/sleep", "10"}, false, true},
      {"a user namespace of its own", "/usr/bin/unshare", {"-U", "-m", "/bin/sleep", "10"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::ChildProcess child(c.program, c.arguments);
    // unshare executes sleep once the namespace is made.
    for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe") != "/usr/bin/sleep"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const base::UniqueFd process(::open(("/proc/" + std::to_string(child.pid())).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(resolvesPathsAsWeDo(process.get()), c.same);
    EXPECT_EQ(mountsAreRootsDoing(process.get()), c.rootsMounts);
  }
}

// Through another root, a path is that root's: the same checks on its folders.
TEST(RootLibrary, APathIsLookedUpFromTheRootGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: root-owned trees";
  const TempTree tree("/run");
  tree.folder("lib", 0755, 0);
  tree.folder("theirs", 0755, otherUID);
  const std::string path = tree.file("lib/a.so", "code", 0755, 0);
  tree.file("theirs/b.so", "code", 0755, 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const base::UniqueFd root(::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto major = ::major(info.st_dev);
  const auto minor = ::minor(info.st_dev);
  EXPECT_EQ(rootLibraryProblem("/lib/a.so", major, minor, info.st_ino, DeviceMatch::inodeOnly, root.get()), std::nullopt);
  EXPECT_TRUE(rootLibraryProblem("/lib/a.so", major, minor, info.st_ino, DeviceMatch::inodeOnly))
      << "the same path from our own root is another file, or none";
  const auto theirs = rootLibraryProblem("/theirs/b.so", major, minor, info.st_ino, DeviceMatch::inodeOnly, root.get());
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, "/theirs is not root's");
}

// A sparse executable of 2 GiB costs its owner no disk; it is refused before a
// byte of it is read.
TEST(ExecutableSize, AnExecutableOverTheLimitIsNeverRead) {
  TempTree tree;
  const std::string big = tree.path("big");
  fs::copy_file(shell, big);
  fs::resize_file(big, std::uintmax_t{2} << 30);
  fs::permissions(big, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  ChildProcess child(big, {"-c", "echo ready; read x"}, {.zeroth = "sh"});
  ASSERT_EQ(child.readLine(std::chrono::seconds(10)), "ready");

  ProcessCodeFacts facts([] { return base::Expected<ProcessCodeFacts::Registry, std::string>(
                              std::make_shared<const CodeIdentityRegistry>()); });
  const auto started = std::chrono::steady_clock::now();
  const auto code = facts.codeOf(child.pid());
  ASSERT_FALSE(code);
  EXPECT_NE(code.error().find("too large"), std::string::npos) << code.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "liveness only";
  EXPECT_EQ(facts.executablesHashed(), 1U) << "a miss of the cache, but no bytes read";
}

}  // namespace
}  // namespace vek::platform
