// Code facts of real processes: the test program itself and children running
// copies of the system shell, with registries in a private folder.
#include "platform/linux/processes/process_code_facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "base/testing/temp_tree.h"
#include "platform/linux/processes/code_identity_registry.h"

namespace vek::platform {
namespace {

using base::testing::contents;
namespace fs = std::filesystem;
using base::CodeAnchor;
using base::CodeFacts;
using base::VEKSHA256;
using base::testing::TempTree;

const std::string shell = fs::canonical("/bin/sh").string();

// Hashed in one piece, apart from the streaming reader under test.
VEKSHA256::Digest digestOf(const std::string& path) { return VEKSHA256::hash(contents(path)); }

// A copy of the shell at `path`, a file of its own (its own inode).
void copyShell(const std::string& path) {
  fs::copy_file(shell, path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// Puts new content at `path` the way an update does: a new file renamed over it.
void replaceFile(const std::string& path, const std::string& content) {
  const std::string next = path + ".next";
  std::ofstream(next, std::ios::binary) << content;
  fs::permissions(next, fs::perms::owner_all);
  fs::rename(next, path);
}

std::string registryText(const std::vector<std::pair<VEKSHA256::Digest, CodeFacts>>& entries) {
  std::string list;
  for (const auto& [digest, facts] : entries) {
    if (!list.empty()) list += ',';
    // Not hardened: these tests are about which bytes a process runs, in processes
    // that could never count as hardened code (process_integrity_test has those).
    list += CodeIdentityRegistry::entry(digest, RegisteredCode{facts, false});
  }
  return "{\"version\":1,\"executables\":[" + list + "]}";
}

// The registry in a file, read afresh every time with no ownership rules: those
// are the business of whoever supplies the source.
ProcessCodeFacts::RegistrySource fileSource(const std::string& path) {
  return [path]() -> base::Expected<ProcessCodeFacts::Registry, std::string> {
    if (!fs::exists(path)) return base::Unexpected(std::string("missing"));
    auto parsed = CodeIdentityRegistry::parse(base::bytesOf(contents(path)));
    if (!parsed) return base::Unexpected(parsed.error());
    return ProcessCodeFacts::Registry(std::make_shared<const CodeIdentityRegistry>(*std::move(parsed)));
  };
}

using base::testing::ChildProcess;

// A shell (the copy at `program`) running `script`, talked to over its standard
// streams; it ends when its input closes.
ChildProcess shellChild(const std::string& program, const std::string& script) {
  return ChildProcess(program, {"-c", script}, {.zeroth = "sh"});
}

// Kills it and waits until it has exited; a zombie unless `reap`.
void end(ChildProcess& child, bool reap) {
  child.kill(SIGKILL);
  if (reap) {
    (void)child.wait();
  } else {
    child.waitUntilEnded();
  }
}

// Says "ready" once it runs, then waits for its input to close.
constexpr const char* waiting = "echo ready; read x";

class ProcessCodeFactsTest : public ::testing::Test {
 protected:
  ProcessCodeFactsTest() : registry(tree.path("code-identity.json")), server(tree.path("server")) { copyShell(server); }
  void writeRegistry(const std::vector<std::pair<VEKSHA256::Digest, CodeFacts>>& entries) const {
    std::ofstream(registry, std::ios::binary | std::ios::trunc) << registryText(entries);
  }

  TempTree tree;
  const std::string registry;
  const std::string server;
  const CodeFacts serverFacts{CodeAnchor::appleGeneric, "com.vek.server", "ABCDE12345", {"com.vek.listen"}};
};

TEST_F(ProcessCodeFactsTest, TheRegisteredFactsOfTheExecutableAProcessRuns) {
  const CodeFacts selfFacts{CodeAnchor::apple, "com.vek.tests", "", {}};
  writeRegistry({{digestOf("/proc/self/exe"), selfFacts}, {digestOf(server), serverFacts}});
  ProcessCodeFacts code(fileSource(registry));
  EXPECT_EQ(code.facts(::getpid()), selfFacts);

  ChildProcess child = shellChild(server, waiting);
  ASSERT_EQ(child.readLine(), "ready");
  EXPECT_EQ(code.facts(child.pid()), serverFacts);

  const std::string stranger = tree.path("stranger");
  copyShell(stranger);
  std::ofstream(stranger, std::ios::binary | std::ios::app) << "not the registered bytes";
  ChildProcess unlisted = shellChild(stranger, waiting);
  ASSERT_EQ(unlisted.readLine(), "ready");
  EXPECT_EQ(code.facts(unlisted.pid()), CodeFacts{}) << "readable, but without an anchor";
}

TEST_F(ProcessCodeFactsTest, AnExecutableReplacedOnDiskStillHashesAsTheInodeTheProcessRuns) {
  writeRegistry({{digestOf(server), serverFacts}});
  ProcessCodeFacts code(fileSource(registry));
  ChildProcess before = shellChild(server, waiting);
  ASSERT_EQ(before.readLine(), "ready");

  replaceFile(server, contents(shell) + "tampered");
  EXPECT_EQ(code.facts(before.pid()), serverFacts);
  ChildProcess after = shellChild(server, waiting);
  ASSERT_EQ(after.readLine(), "ready");
  EXPECT_EQ(code.facts(after.pid()), CodeFacts{});

  fs::remove(server);
  EXPECT_EQ(code.facts(before.pid()), serverFacts) << "deleted, still running";
}

// No process has facts while the registry cannot be read, and why is the source's.
TEST_F(ProcessCodeFactsTest, ARegistryThatCannotBeReadGivesNoProcessFacts) {
  ProcessCodeFacts missing(fileSource(registry));
  const auto none = missing.codeOf(::getpid());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "missing");

  writeRegistry({{digestOf("/proc/self/exe"), serverFacts}});
  std::ofstream(registry, std::ios::binary | std::ios::app) << ",";
  ProcessCodeFacts malformed(fileSource(registry));
  const auto unparsed = malformed.codeOf(::getpid());
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().rfind("not JSON", 0), 0U) << unparsed.error();
}

TEST_F(ProcessCodeFactsTest, NoFactsWithoutALiveProcessRunningItsExecutable) {
  writeRegistry({{digestOf(server), serverFacts}});
  ProcessCodeFacts code(fileSource(registry));
  EXPECT_EQ(code.facts(0), std::nullopt);
  EXPECT_EQ(code.facts(-1), std::nullopt);

  ChildProcess zombie = shellChild(server, waiting);
  ASSERT_EQ(zombie.readLine(), "ready");
  end(zombie, false);
  EXPECT_EQ(code.facts(zombie.pid()), std::nullopt) << "exited, not yet reaped";

  ChildProcess gone = shellChild(server, waiting);
  ASSERT_EQ(gone.readLine(), "ready");
  end(gone, true);
  EXPECT_EQ(code.facts(gone.pid()), std::nullopt);
}

TEST_F(ProcessCodeFactsTest, AnOpenedExecutableKnowsWhenItsProcessMovesOn) {
  // The second program is another copy, so that executing it changes the inode.
  const std::string next = tree.path("next");
  copyShell(next);
  ChildProcess child = shellChild(server, "echo ready; read x; exec " + next + " -c 'echo moved; read x'");
  ASSERT_EQ(child.readLine(), "ready");
  const auto running = RunningExecutable::open(child.pid());
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->stillRunning());
  EXPECT_EQ(hashFile(running->fd()), digestOf(server));

  child.send("\n");
  ASSERT_EQ(child.readLine(), "moved");
  EXPECT_FALSE(running->stillRunning()) << "executed another file";
  const auto moved = RunningExecutable::open(child.pid());
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->stillRunning());

  end(child, true);
  EXPECT_FALSE(moved->stillRunning()) << "ended";
}

TEST_F(ProcessCodeFactsTest, AProcessThatMovesOnWhileItsExecutableIsHashedHasNoFacts) {
  const std::string next = tree.path("next");
  copyShell(next);
  writeRegistry({{digestOf(server), serverFacts}, {digestOf(next), serverFacts}});
  struct Case {
    std::string name;
    std::function<void(ChildProcess&)> moveOn;
  };
  const std::vector<Case> cases = {
      {"executes another file",
       [](ChildProcess& child) {
         child.send("\n");
         ASSERT_EQ(child.readLine(), "moved");
       }},
      {"ends", [](ChildProcess& child) { end(child, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child = shellChild(server, "echo ready; read x; exec " + next + " -c 'echo moved; read x'");
    ASSERT_EQ(child.readLine(), "ready");
    ProcessCodeFacts code(fileSource(registry), [&](int fd) {
      const auto digest = hashFile(fd);
      c.moveOn(child);
      return digest;
    });
    EXPECT_EQ(code.facts(child.pid()), std::nullopt);
  }
}

TEST_F(ProcessCodeFactsTest, EachVersionOfAnExecutableIsHashedOnce) {
  writeRegistry({{digestOf(server), serverFacts}});
  ProcessCodeFacts code(fileSource(registry));
  ChildProcess first = shellChild(server, waiting);
  ChildProcess second = shellChild(server, waiting);
  ASSERT_EQ(first.readLine(), "ready");
  ASSERT_EQ(second.readLine(), "ready");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(code.facts(first.pid()), serverFacts);
    EXPECT_EQ(code.facts(second.pid()), serverFacts);
  }
  EXPECT_EQ(code.executablesHashed(), 1U);

  // Replacing the file gives the new one a version of its own (and the old one a
  // new change time, as it loses its name): each is hashed once more, then cached.
  replaceFile(server, contents(shell) + "v2");
  ChildProcess third = shellChild(server, waiting);
  ASSERT_EQ(third.readLine(), "ready");
  EXPECT_EQ(code.facts(third.pid()), CodeFacts{});
  EXPECT_EQ(code.facts(first.pid()), serverFacts);
  const auto hashed = code.executablesHashed();
  EXPECT_GT(hashed, 1U);
  EXPECT_EQ(code.facts(third.pid()), CodeFacts{});
  EXPECT_EQ(code.facts(first.pid()), serverFacts);
  EXPECT_EQ(code.executablesHashed(), hashed);
}

TEST_F(ProcessCodeFactsTest, SaysWhyThereIsNoExecutable) {
  writeRegistry({{digestOf("/proc/self/exe"), serverFacts}});
  ProcessCodeFacts code(fileSource(registry));
  ChildProcess zombie = shellChild(server, waiting);
  ASSERT_EQ(zombie.readLine(), "ready");
  end(zombie, false);
  ChildProcess gone = shellChild(server, waiting);
  ASSERT_EQ(gone.readLine(), "ready");
  end(gone, true);

  // A second thread of this very process: /proc answers for its id too, with the
  // executable of the registered test program.
  std::promise<pid_t> started;
  std::promise<void> finish;
  std::thread thread([&] {
    started.set_value(::gettid());
    finish.get_future().wait();
  });
  const pid_t tid = started.get_future().get();

  const std::string self = std::to_string(::getpid());
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {0, "pid 0 is not a process"},
      {-7, "pid -7 is not a process"},
      {gone.pid(), "no process " + std::to_string(gone.pid())},
      {zombie.pid(),
       "process " + std::to_string(zombie.pid()) + " has no executable (it has ended, or is a kernel thread)"},
      {tid, std::to_string(tid) + " is a thread of process " + self + ", not a process"},
  };
  for (const auto& [pid, reason] : cases) {
    SCOPED_TRACE(pid);
    const auto running = RunningExecutable::open(pid);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error(), reason);
    const auto digest = runningExecutableDigest(pid, hashFile);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), reason);
    EXPECT_EQ(code.facts(pid), std::nullopt);
  }
  EXPECT_EQ(code.facts(::getpid()), serverFacts) << "the process the thread belongs to";
  finish.set_value();
  thread.join();
}

TEST(HashFile, StreamsTheWholeFile) {
  TempTree tree;
  // Several read buffers long, and not a multiple of one.
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i) + ",";
  const std::string path = tree.file("data", content);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(hashFile(fd), VEKSHA256::hash(content));
  ::close(fd);

  const int folder = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_FALSE(hashFile(folder));
  ::close(folder);
}

}  // namespace
}  // namespace vek::platform
