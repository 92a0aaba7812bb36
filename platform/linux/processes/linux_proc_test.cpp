/*
 * Runs LinuxProc against live processes and compares its answers with what the kernel, the clocks
 * and the user database say independently. The process tests mostly start a helper child, wait for
 * its first line so that it has reached the state under test, and then read facts by its pid.
 * Where the system cannot set up a case, the test is skipped instead of failing. Two outcomes are
 * kept apart throughout: no value means the fact could not be read, while an empty list is a
 * successful reading that found nothing.
 */
#include "platform/linux/processes/linux_proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/child_process.h"
#include "platform/proc_facts.h"

namespace vek::platform {
namespace {

namespace fs = std::filesystem;
using contain::ContainProcIdentity;
using Socket = contain::ContainProc::ListenSocket;

const std::string childPath = VEK_PROC_CHILD;
using base::testing::ChildProcess;

// The test helper program with `args`: it says "ready" and ends when its input closes.
ChildProcess helper(const std::vector<std::string>& args) { return ChildProcess(childPath, args); }

bool root() { return ::geteuid() == 0; }

// Wall-clock time in seconds. A double still resolves well under a microsecond at present-day
// values, far finer than the clock ticks it is compared with.
double realtimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The port numbers of a helper's line, after dropping its first word: "ready 4001 4002" gives
// {4001, 4002}. Reading stops at the first word that is no number, and an empty line gives an
// empty list, so callers check the count before indexing.
std::vector<int> ports(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  words >> word;
  std::vector<int> out;
  int port = 0;
  while (words >> port) out.push_back(port);
  return out;
}

TEST(LinuxProc, IdentityOfARunningChild) {
  LinuxProc proc;
  const double before = realtimeNow();
  // The child is created between the two clock readings, so its start time must fall between them,
  // give or take the kernel's rounding. Waiting for "ready" also ensures the helper has replaced
  // the forked image, since the name is checked below.
  ChildProcess child = helper({"wait"});
  ASSERT_EQ(child.readLine(), "ready");
  const double after = realtimeNow();

  const auto identity = proc.identity(child.pid());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->pid, child.pid());
  EXPECT_EQ(identity->uid, ::geteuid());
  EXPECT_EQ(identity->ruid, ::getuid());
  // The saved id is expected to equal the effective one because exec copies the effective id into
  // it.
  EXPECT_EQ(identity->svuid, ::geteuid());
  EXPECT_EQ(identity->flags, 0U);
  EXPECT_EQ(identity->comm, fs::path(childPath).filename().string().substr(0, 15));
  EXPECT_LT(identity->startUsec, 1'000'000U);

  // The kernel counts in clock ticks from a boot time it gives in whole seconds, so
  // the start time reads up to a second plus a tick early, never late.
  const double start = static_cast<double>(identity->startSec) + static_cast<double>(identity->startUsec) / 1e6;
  // At 100 Hz a tick is 0.01 s, so the start can read at most 1.01 s early; 1.02 leaves a
  // hundredth to spare.
  EXPECT_GE(start, before - 1.02);
  EXPECT_LE(start, after);

  EXPECT_EQ(proc.identity(child.pid()), identity) << "every reading of one incarnation is the same";
}

TEST(LinuxProc, LaterChildrenStartLater) {
  LinuxProc proc;
  ChildProcess first = helper({"wait"});
  ASSERT_EQ(first.readLine(), "ready");
  ChildProcess second = helper({"wait"});
  ASSERT_EQ(second.readLine(), "ready");
  const auto a = proc.identity(first.pid());
  const auto b = proc.identity(second.pid());
  ASSERT_TRUE(a && b);
  // Equality is allowed because both children may start within the same clock tick. The pairs
  // compare seconds first and microseconds only on a tie.
  EXPECT_LE(std::pair(a->startSec, a->startUsec), std::pair(b->startSec, b->startUsec));
}

TEST(LinuxProc, UserIdsComeFromTheirOwnColumns) {
  if (!root()) GTEST_SKIP() << "changing user ids needs root";
  // Three different ids, so that reading the wrong column of the "Uid:" line cannot go unnoticed.
  ChildProcess child = helper({"uids", "65534", "65533", "65532"});
  ASSERT_EQ(child.readLine(), "ready");
  const auto identity = LinuxProc().identity(child.pid());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->ruid, 65534U);
  EXPECT_EQ(identity->uid, 65533U);
  EXPECT_EQ(identity->svuid, 65532U);
}

TEST(LinuxProc, CommandNamesWithParenthesesSpacesAndBadBytes) {
  // stat puts the name in parentheses before the numeric fields, so a name with its own
  // parentheses, spaces or digits can pass for the end of the name or for later fields. The byte
  // 0xff is not valid UTF-8 and is expected back as U+FFFD, the three bytes EF BF BD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x) (y z", "x) (y z"},
      {"a)", "a)"},
      {") 1 2 3 4 5", ") 1 2 3 4 5"},
      {"\xff)(", "\xEF\xBF\xBD)("},
      {"abcdefghijklmnopqrst", "abcdefghijklmno"},  // the kernel keeps 15 bytes
  };
  LinuxProc proc;
  for (const auto& [name, comm] : cases) {
    SCOPED_TRACE(name);
    ChildProcess child = helper({"name", name});
    ASSERT_EQ(child.readLine(), "ready");
    const auto identity = proc.identity(child.pid());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->comm, comm);
    EXPECT_EQ(identity->pid, child.pid()) << "the fields after the name are still found";
    EXPECT_EQ(identity->flags, 0U);
  }
}

TEST(LinuxProc, PathAndArguments) {
  LinuxProc proc;
  ChildProcess child(childPath, {"wait", "", "a b", "\xff"}, {.zeroth = "given zeroth"});
  ASSERT_EQ(child.readLine(), "ready");
  // The path comes from the exe link, so the made-up argument zero has no influence on it. The
  // link holds a resolved path, hence the canonical form.
  EXPECT_EQ(proc.path(child.pid()), fs::canonical(childPath).string());
  // Only NULs separate arguments: the empty one survives as an empty string and "a b" stays whole.
  EXPECT_EQ(proc.argv(child.pid()), (std::vector<std::string>{"given zeroth", "wait", "", "a b", "\xEF\xBF\xBD"}));
}

TEST(LinuxProc, ExecChangesPathAndNameButNotTheIncarnation) {
  const fs::path folder = fs::temp_directory_path() / ("vek-proc-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // A second file with the same contents, so a changed path can only come from the exec. Its name
  // has 12 characters and fits the kernel's 15 uncut.
  const fs::path copy = folder / "copied_child";
  fs::copy_file(childPath, copy, fs::copy_options::overwrite_existing);

  LinuxProc proc;
  ChildProcess child = helper({"exec", copy.string(), "copied", "wait"});
  ASSERT_EQ(child.readLine(), "ready");
  const auto before = proc.identity(child.pid());
  const auto pathBefore = proc.path(child.pid());
  // The child stays in its first image until this line arrives, so the readings above describe the
  // state before the exec. The second "ready" comes from the new image.
  child.send("go\n");
  ASSERT_EQ(child.readLine(), "ready");
  const auto after = proc.identity(child.pid());
  ASSERT_TRUE(before && after);

  EXPECT_EQ(pathBefore, fs::canonical(childPath).string());
  EXPECT_EQ(proc.path(child.pid()), copy.string());
  EXPECT_EQ(proc.argv(child.pid()), (std::vector<std::string>{"copied", "wait"}));
  EXPECT_EQ(after->comm, "copied_child");
  // Exec keeps the pid and the start time, so the two together still name the same process
  // although its path and name have changed.
  EXPECT_EQ(std::pair(after->startSec, after->startUsec), std::pair(before->startSec, before->startUsec));

  // Deleting the executable changes the path the kernel reports.
  fs::remove_all(folder);
  EXPECT_EQ(proc.path(child.pid()), copy.string() + " (deleted)");
}

TEST(LinuxProc, AnExitedChildHasNoPathAndAReapedOneNoFacts) {
  LinuxProc proc;
  ChildProcess child = helper({"wait"});
  ASSERT_EQ(child.readLine(), "ready");
  const std::int32_t pid = child.pid();

  // Closing the input ends the child, but it is not reaped until wait() below. In between it is a
  // zombie: its /proc directory still opens, while the exe link can no longer be read.
  child.closeInput();
  child.waitUntilEnded();
  EXPECT_TRUE(proc.identity(pid)) << "a zombie still has its record";
  EXPECT_EQ(proc.path(pid), std::nullopt);
  EXPECT_EQ(proc.argv(pid), std::vector<std::string>{}) << "a zombie's command line reads empty";

  child.closeInput();
  (void)child.wait();
  // Once reaped, the pid has no /proc directory, so even argv changes from an empty list to no
  // value.
  EXPECT_EQ(proc.identity(pid), std::nullopt);
  EXPECT_EQ(proc.path(pid), std::nullopt);
  EXPECT_EQ(proc.argv(pid), std::nullopt);
  EXPECT_EQ(proc.listenSockets(pid), std::nullopt);
  EXPECT_FALSE(proc.listens(pid, 1, "192.0.2.1"));
}

TEST(LinuxProc, ListeningSocketsInDescriptorOrder) {
  LinuxProc proc;
  ChildProcess child = helper({"listen", "tcp4:0.0.0.0", "bound4:0.0.0.0", "tcp4:127.0.0.1", "udp4:0.0.0.0",
               "tcp6only:::", "tcp6:::", "tcp6:::ffff:127.0.0.1"});
  const std::string line = child.readLine().value_or("");
  if (line.starts_with("refused")) GTEST_SKIP() << line;
  const auto port = ports(line);
  ASSERT_EQ(port.size(), 7U) << line;

  // Ports follow the order of the helper's arguments; 1 and 3 are missing because those sockets
  // are bound-only TCP and UDP. Family 2 is AF_INET and 10 is AF_INET6. A dual-stack listener has
  // both flag bits, 0x1 | 0x2 = 0x3, and its address is replaced by the IPv4 one it also takes,
  // whereas the IPv6-only listener keeps "ipv6".
  const std::vector<Socket> expected = {
      {.family = 2, .vflag = 0x1, .localAddr = "0.0.0.0", .port = port[0]},
      {.family = 2, .vflag = 0x1, .localAddr = "127.0.0.1", .port = port[2]},
      {.family = 10, .vflag = 0x2, .localAddr = "ipv6", .port = port[4]},
      {.family = 10, .vflag = 0x3, .localAddr = "0.0.0.0", .port = port[5]},
      {.family = 10, .vflag = 0x3, .localAddr = "127.0.0.1", .port = port[6]},
  };
  EXPECT_EQ(proc.listenSockets(child.pid()), expected)
      << "bound-only TCP and UDP sockets are not listeners; IPv6 ones that are not IPv6-only take IPv4 too";

  struct Case {
    const char* name;
    int port;
    std::string ip;
    bool listens;
  };
  // Only wildcard listeners that take IPv4 count; a loopback listener does not, even when loopback
  // itself is asked for. The outside address used most often here belongs to a range reserved for
  // documentation.
  const std::vector<Case> cases = {
      {"wildcard listener, any address", port[0], "192.0.2.1", true},
      {"wildcard listener, another address", port[0], "10.9.8.7", true},
      {"bound but not listening", port[1], "192.0.2.1", false},
      {"loopback listener", port[2], "192.0.2.1", false},
      {"loopback asked", port[2], "127.0.0.1", false},
      {"UDP", port[3], "192.0.2.1", false},
      {"IPv6 only", port[4], "192.0.2.1", false},
      {"dual-stack IPv6 socket on [::] takes IPv4 too", port[5], "192.0.2.1", true},
      {"IPv4-mapped loopback address on an IPv6 socket", port[6], "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proc.listens(child.pid(), c.port, c.ip), c.listens);
  }
}

// A listener in another network namespace serves none of this host's addresses:
// the process holds no listener here.
TEST(LinuxProc, AListenerInAnotherNetworkNamespaceIsNotListeningHere) {
  ChildProcess child = helper({"netns", "tcp4:0.0.0.0"});
  const std::string line = child.readLine().value_or("");
  if (line.starts_with("refused")) GTEST_SKIP() << "no network namespace here: " << line;
  const auto port = ports(line);
  ASSERT_EQ(port.size(), 1U) << line;
  // The child's descriptors are readable and include the socket, but its inode is in no row of the
  // reader's own tables. The result is therefore an empty list, not a missing value.
  EXPECT_EQ(LinuxProc().listenSockets(child.pid()), std::vector<Socket>{});
  EXPECT_FALSE(LinuxProc().listens(child.pid(), port[0], "192.0.2.1"));
}

// A program started through the dynamic loader is judged as itself: its path is
// the program's, not the loader's among the system's files, with or without the
// loader's options before it, and named relative to the working folder the
// process was started in.
TEST(LinuxProc, AProgramStartedThroughTheLoaderIsThatProgram) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (::access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << loader << " here";
  // The reader normalizes the path it finds on the command line, so the expected value must be in
  // the same form.
  const fs::path program = fs::path(childPath).lexically_normal();
  struct Case {
    const char* name;
    std::string folder;  // where it starts
    std::vector<std::string> loaderArguments;
  };
  // In the second case the scan starts at argument 1, steps by one over "--inhibit-cache" to 2 and
  // by two over "--argv0 x" to 4, which is the program. In the last, a program /a/b/prog started
  // in /a is named "b/./prog"; joined to the working folder and normalized it is /a/b/prog again.
  const std::vector<Case> cases = {
      {"absolute", "/", {program.string()}},
      {"absolute after the loader's options", "/", {"--inhibit-cache", "--argv0", "x", program.string()}},
      {"relative, in its folder", program.parent_path().string(), {"./" + program.filename().string()}},
      {"relative, through folders", program.parent_path().parent_path().string(),
       {"--argv0", "x", program.parent_path().filename().string() + "/./" + program.filename().string()}},
  };
  LinuxProc proc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // env(1) starts the loader in the folder and is gone once the loader runs.
    std::vector<std::string> arguments = {"-C", c.folder, loader};
    arguments.insert(arguments.end(), c.loaderArguments.begin(), c.loaderArguments.end());
    // What follows the program on the loader's command line goes to the program, so these are the
    // helper's own arguments.
    arguments.insert(arguments.end(), {"listen", "tcp4:0.0.0.0"});
    ChildProcess child("/usr/bin/env", arguments);
    const std::string line = child.readLine().value_or("");
    if (line.starts_with("refused")) GTEST_SKIP() << line;
    const auto port = ports(line);
    ASSERT_EQ(port.size(), 1U) << line;
    EXPECT_EQ(proc.path(child.pid()), program.string());
    EXPECT_TRUE(proc.listens(child.pid(), port[0], "192.0.2.1"));
  }
}

TEST(LinuxProc, AProcessWithoutSocketsListensOnNothing) {
  ChildProcess child = helper({"wait"});
  ASSERT_EQ(child.readLine(), "ready");
  EXPECT_EQ(LinuxProc().listenSockets(child.pid()), std::vector<Socket>{});
}

TEST(LinuxProc, AThreadIdIsNotAProcess) {
  std::promise<pid_t> tid;
  std::promise<void> done;
  // The thread publishes its id and then blocks, which keeps its /proc directory in existence
  // while it is examined. Its status names this process as "Tgid:", which differs from the id
  // asked for, so identity refuses it.
  std::thread thread([&] {
    tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    done.get_future().wait();
  });
  const pid_t id = tid.get_future().get();
  LinuxProc proc;
  EXPECT_EQ(proc.identity(id), std::nullopt);
  EXPECT_TRUE(proc.identity(::getpid()));
  // Must come before the join, which would otherwise wait forever for the blocked thread.
  done.set_value();
  thread.join();
}

TEST(LinuxProc, KernelThreadsAreSystemProcesses) {
  std::ifstream stat("/proc/2/stat");
  std::string line;
  std::getline(stat, line);
  // In a container pid 2 may be an ordinary process or absent; a missing file leaves the line
  // empty and also ends here.
  if (line.find("(kthreadd)") == std::string::npos) GTEST_SKIP() << "pid 2 is not kthreadd here";
  LinuxProc proc;
  const auto identity = proc.identity(2);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->flags, ContainProcIdentity::systemProcessFlag);
  EXPECT_EQ(identity->comm, "kthreadd");
  EXPECT_EQ(proc.path(2), std::nullopt);
  EXPECT_EQ(proc.argv(2), std::vector<std::string>{});
}

TEST(LinuxProc, NoFactsForPidsAtMostZero) {
  LinuxProc proc;
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int;
  // its negation would have a wider type, and the list needs a single one.
  for (const std::int32_t pid : {0, -1, -2147483647 - 1}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(proc.identity(pid), std::nullopt);
    EXPECT_EQ(proc.path(pid), std::nullopt);
    EXPECT_EQ(proc.argv(pid), std::nullopt);
    EXPECT_EQ(proc.listenSockets(pid), std::nullopt);
  }
}

TEST(LinuxProc, BootTimeAgreesWithTheClocks) {
  timespec realtime{};
  timespec sinceBoot{};
  ::clock_gettime(CLOCK_REALTIME, &realtime);
  ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  // The nanosecond difference may be negative and still adds up: 1000.2 s less 100.9 s is 900 -
  // 0.7 = 899.3.
  const double boot = static_cast<double>(realtime.tv_sec - sinceBoot.tv_sec) +
                      static_cast<double>(realtime.tv_nsec - sinceBoot.tv_nsec) / 1e9;
  const std::int64_t bootSec = defaultContainProc()->bootSec();
  // The kernel gives the boot time in whole seconds, so up to a second of difference is rounding.
  EXPECT_NEAR(static_cast<double>(bootSec), boot, 1.5);
}

TEST(LinuxProc, HomeDirectoryFromTheUserDatabase) {
  // root's entry, read from the file itself.
  std::ifstream passwd("/etc/passwd");
  std::string line;
  std::string rootHome;
  while (std::getline(passwd, line)) {
    if (!line.starts_with("root:")) continue;
    std::istringstream fields(line);
    // The home directory is the sixth field, and each pass overwrites the last:
    // "root:x:0:0:root:/root:/bin/sh" leaves "/root".
    for (int i = 0; i < 6; ++i) std::getline(fields, rootHome, ':');
  }
  if (rootHome.empty()) GTEST_SKIP() << "no root entry in /etc/passwd";
  LinuxProc proc;
  EXPECT_EQ(proc.homeDirectory(0), rootHome);
  // An id without an entry makes the lookup succeed with a null result, which is reported as no
  // value.
  EXPECT_EQ(proc.homeDirectory(4000000000U), std::nullopt);
}

}  // namespace
}  // namespace vek::platform
