/*
 * Runs real system programs and compares the whole RunResult, so status, output and error text are
 * checked together.
 */
#include "contain/service/process_runner.h"

#include <gtest/gtest.h>

#include <string>

namespace vek::contain {
namespace {

TEST(ContainProcessRunner, GivesStatusOutputAndErrorRepaired) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    RunResult expected;
  };
  // In the last row printf's octal escape emits the byte 0xFF, which UTF-8 never contains, and
  // U+FFFD is expected in its place. The expected literal is split because the b would otherwise
  // be read as another hex digit.
  const std::vector<Case> cases = {
      {"standard error only", {"-c", "echo oops >&2; exit 3"}, std::nullopt, {3, "", "oops\n"}},
      {"input given", {"-c", "tr a-z A-Z"}, "rules\n", {0, "RULES\n", ""}},
      {"invalid UTF-8 repaired", {"-c", "printf 'a\\377b'"}, std::nullopt, {0, "a\xEF\xBF\xBD" "b", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("/bin/sh", c.arguments, c.input), c.expected);
  }
}

TEST(ContainProcessRunner, ALaunchFailureOrATimeOutIsStatusMinusOneWithTheReason) {
  EXPECT_EQ(run("/nonexistent/pfctl", {"-E"}), (RunResult{-1, "", "cannot run /nonexistent/pfctl: No such file or directory"}));
  // The sleep would last 30 seconds, so the 200 ms limit is what ends it.
  EXPECT_EQ(run("/bin/sleep", {"30"}, std::nullopt, std::chrono::milliseconds(200)),
            (RunResult{-1, "", "/bin/sleep did not finish within 200 ms"}));
}

}  // namespace
}  // namespace vek::contain
