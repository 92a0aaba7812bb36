#include "base/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace vek::base {
namespace {

using namespace std::chrono_literals;

ProcessOptions withInput(std::optional<std::string> input, std::chrono::milliseconds limit = 10s) {
  ProcessOptions options;
  options.input = std::move(input);
  options.limit = limit;
  return options;
}

TEST(ProcessRunner, CollectsBothStreamsWholeAndTheStatus) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> input;
    ProcessResult expected;
  };
  const std::string megabyte(1 << 20, 'x');
  const std::vector<Case> cases = {
      {"standard error only", "echo oops >&2; exit 3", std::nullopt, {3, "", "oops\n"}},
      {"input given", "tr a-z A-Z", "rules\n", {0, "RULES\n", ""}},
      {"empty input given", "cat; echo done", "", {0, "done\n", ""}},
      {"no input: the null device", "cat; echo done", std::nullopt, {0, "done\n", ""}},
      // Each stream far beyond a pipe's buffer, written in turns: a runner that
      // read one stream to its end first would wait for ever.
      {"both streams full at once",
       "for i in 1 2 3 4; do head -c 262144 /dev/zero | tr '\\0' x; head -c 262144 /dev/zero | tr '\\0' x >&2; done",
       std::nullopt, {0, megabyte, megabyte}},
      // An input far beyond a pipe's buffer while the child answers as it reads.
      {"input and output at once", "cat", megabyte, {0, megabyte, ""}},
      {"ended by a signal", "kill -KILL $$", std::nullopt, {128 + SIGKILL, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = runProcess("/bin/sh", {"-c", c.script}, withInput(c.input));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(ProcessRunner, RefusesWhatCannotStartOrFinish) {
  const auto missing = runProcess("/nonexistent/program", {}, withInput(std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot run /nonexistent/program: No such file or directory");

  // The child's own child holds the output open: the limit ends both.
  const auto started = std::chrono::steady_clock::now();
  const auto hung = runProcess("/bin/sh", {"-c", "sleep 30 & sleep 30"}, withInput(std::nullopt, 300ms));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "/bin/sh did not finish within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Whether a process is gone (a zombie counts: it runs no more), waiting up to 10 s
// for whoever reaps it.
bool ends(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto state = line.rfind(") ");
    if (state != std::string::npos && line.compare(state + 2, 1, "Z") == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// What a child leaves running when it ends, writing to its outputs for ever or
// merely holding them, never holds the caller: the child's group is ended and
// what the pipes hold read.
TEST(ProcessRunner, WhatAChildLeavesRunningNeverHoldsItsCaller) {
  // Each prints the pid of what it leaves running on the stream that it does not
  // flood.
  struct Case {
    const char* name;
    std::string script;
    bool pidOnError;
  };
  const std::vector<Case> cases = {
      {"writers on standard output as fast as the reader", "yes & yes & yes & yes & echo $! >&2", true},
      {"a writer on standard error", "yes >&2 & echo $!", false},
      {"a sleeper holding both", "sleep 60 & echo $!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = runProcess("/bin/sh", {"-c", c.script}, withInput(std::nullopt, 60s));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, 0);
    const pid_t left = std::atoi((c.pidOnError ? result->err : result->out).c_str());
    ASSERT_GT(left, 0);
    EXPECT_TRUE(ends(left)) << "left running: " << left;
  }
}

// A child kept in the caller's group is ended with it by whoever ends that group.
TEST(ProcessRunner, AChildMayStayInTheCallersGroup) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "a group of its own" : "the caller's group");
    ProcessOptions options = withInput(std::nullopt);
    options.ownProcessGroup = own;
    const auto result = runProcess("/bin/sh", {"-c", "ps -o pgid= -p $$"}, options);
    ASSERT_TRUE(result) << result.error();
    const pid_t group = std::atoi(result->out.c_str());
    EXPECT_EQ(group == ::getpgrp(), !own) << result->out;
  }
  // Its time up, the child alone is ended: the caller's group is the caller's.
  ProcessOptions options = withInput(std::nullopt, 300ms);
  options.ownProcessGroup = false;
  const auto hung = runProcess("/bin/sh", {"-c", "sleep 30"}, options);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "/bin/sh did not finish within 300 ms");
}

TEST(ProcessRunner, AChildThatStopsReadingCostsItsInputAndNothingElse) {
  // SIGPIPE at its default would end this test program.
  struct sigaction previous{};
  struct sigaction standard{};
  standard.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &standard, &previous), 0);
  const auto result = runProcess("/bin/sh", {"-c", "exec 0<&-; echo closed"}, withInput(std::string(4 << 20, 'r')));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (ProcessResult{0, "closed\n", ""}));
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(ProcessRunner, TheChildStartsCleanWhateverTheCallerHolds) {
  // What a service's thread typically holds: signals blocked for its run loop,
  // one ignored, and a descriptor without close-on-exec.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigset_t previousMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction previousHup{};
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previousHup), 0);
  const UniqueFd inherited(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inherited);

  const auto result = runProcess("/bin/sh", {"-c", "sed -n 's/^Sig\\(Blk\\|Ign\\):\\t//p' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '"},
                                 withInput(std::nullopt));
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGHUP, &previousHup, nullptr);
  ASSERT_TRUE(result) << result.error();
  std::istringstream lines(result->out);
  std::string blockedMask, ignoredMask, descriptors;
  std::getline(lines, blockedMask);
  std::getline(lines, ignoredMask);
  std::getline(lines, descriptors);
  const auto mask = [](const std::string& hex) { return std::stoull(hex, nullptr, 16); };
  const auto bit = [](int signal) { return 1ULL << (signal - 1); };
  EXPECT_EQ(mask(blockedMask), 0U) << blockedMask;
  EXPECT_EQ(mask(ignoredMask) & (bit(SIGHUP) | bit(SIGPIPE) | bit(SIGTERM)), 0U) << ignoredMask;
  // ls holds its three streams and the folder it lists; nothing else came along.
  EXPECT_EQ(descriptors, "0 1 2 3 ");
}

TEST(ProcessRunner, KeepsAtMostTheLimitOfEachStream) {
  ProcessOptions options = withInput(std::nullopt);
  options.outputLimit = 10;
  const auto result = runProcess("/bin/sh", {"-c", "head -c 100000 /dev/zero | tr '\\0' y; echo tail >&2"}, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (ProcessResult{0, "yyyyyyyyyy", "tail\n"}));
}

TEST(ProcessRunner, UsesTheGivenEnvironmentOnly) {
  ProcessOptions options = withInput(std::nullopt);
  options.environment = std::vector<std::string>{"ONLY=this"};
  const auto result = runProcess("/usr/bin/env", {}, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "ONLY=this\n");
}

}  // namespace
}  // namespace vek::base
