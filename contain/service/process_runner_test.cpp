/*
 * Runs real shell commands and compares the whole RunResult, so status, output and error text are
 * checked together. A separate test covers a program that cannot be started.
 */
#include "contain/service/process_runner.h"

#include <gtest/gtest.h>

#include <string>

namespace vek::contain {
namespace {

TEST(ProcessRunner, CollectsBothStreamsWholeAndTheStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    RunResult expected;
  };
  // 1 << 20 is 1048576 bytes, the four rounds of 262144 that the shell loop writes to each stream.
  const std::string megabyte(1 << 20, 'x');
  // In the last case octal 377 is the byte 0xFF, which is never valid UTF-8 and becomes U+FFFD.
  // The expected literal is split so that "b" is not read as part of the hex escape.
  const std::vector<Case> cases = {
      {"standard error only", {"-c", "echo oops >&2; exit 3"}, std::nullopt, {3, "", "oops\n"}},
      {"input given", {"-c", "tr a-z A-Z"}, "rules\n", {0, "RULES\n", ""}},
      {"no input: the null device", {"-c", "cat; echo done"}, std::nullopt, {0, "done\n", ""}},
      // Each stream far beyond a pipe's buffer, written in turns: a runner that
      // read one stream to its end first would wait for ever.
      {"both streams full at once",
       {"-c", "for i in 1 2 3 4; do head -c 262144 /dev/zero | tr '\\0' x; head -c 262144 /dev/zero | tr '\\0' x >&2; done"},
       std::nullopt, {0, megabyte, megabyte}},
      {"invalid UTF-8 repaired", {"-c", "printf 'a\\377b'"}, std::nullopt, {0, "a\xEF\xBF\xBD" "b", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("/bin/sh", c.arguments, c.input), c.expected);
  }
}

TEST(ProcessRunner, ALaunchFailureIsStatusMinusOneWithTheReason) {
  const RunResult result = run("/nonexistent/pfctl", {"-E"});
  // No exit status can be mistaken for this, as those run from 0 to 255.
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "No such file or directory");
}

}  // namespace
}  // namespace vek::contain
