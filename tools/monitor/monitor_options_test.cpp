/*
 * Runs argument lists through parseMonitorOptions and checks the result: a nearly full command
 * line against a struct built by hand, the values left in place when nothing is given, and the
 * exact message for each refused list. The messages are compared whole, so a change of wording in
 * the parser has to be made here too.
 */
#include "tools/monitor/monitor_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::tools {
namespace {

// A braced list converts to the vector, which then becomes the span; the words are literals, so
// the views in it stay valid.
base::Expected<MonitorOptions, std::string> parse(const std::vector<std::string_view>& args) {
  return parseMonitorOptions(args);
}

TEST(MonitorOptions, ReadsEveryOption) {
  const auto parsed = parse({"--seconds", "2.5", "--count", "10", "--frames", "--flows", "--devices", "--devices-log", "--json", "--write",
                             "out.pcap", "--overwrite", "--stall-seconds", "1", "--runtime-dir", "/tmp/run", "--registry",
                             "/tmp/r.json", "--system-root", "/tmp/root", "--ipfix", "10.0.0.9:2055", "--idle-timeout", "3"});
  ASSERT_TRUE(parsed) << parsed.error();
  MonitorOptions expected;
  expected.seconds = 2.5;
  expected.count = 10;
  expected.frames = expected.flows = expected.devices = expected.devicesLog = expected.json = true;
  expected.writePath = "out.pcap";
  expected.overwrite = true;
  expected.stallSeconds = 1;
  expected.runtimeDirectory = "/tmp/run";
  expected.registry = "/tmp/r.json";
  expected.systemRoot = "/tmp/root";
  // The address splits at the colon into host and port. --active-timeout is not given, so that
  // setting must keep its default.
  expected.flowExport = {.settings = {.collector = {"10.0.0.9", 2055}, .idleTimeout = 3}, .exporting = true, .tuned = true};
  // The defaulted operator== covers each field, so mode, which is not set above, must still be
  // watch.
  EXPECT_EQ(*parsed, expected);
}

TEST(MonitorOptions, DefaultsWatchTheInstalledHelper) {
  const auto parsed = parse({});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->mode, MonitorOptions::Mode::watch);
  EXPECT_EQ(parsed->stallSeconds, 15);
  EXPECT_EQ(parsed->runtimeDirectory, "/run/vek");
  EXPECT_EQ(parsed->registry, "/etc/vek/code-identity.json");
  EXPECT_EQ(parsed->systemRoot, "/");
  // --system-root is the one option --register accepts beside it, here given first to show that
  // the order does not matter.
  const auto registering = parse({"--system-root", "/x", "--register"});
  ASSERT_TRUE(registering);
  EXPECT_EQ(registering->mode, MonitorOptions::Mode::registerHelper);
}

TEST(MonitorOptions, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  // "nan" and "1x" both begin like something a number reader accepts, so they check that the whole
  // word and its range are looked at.
  const std::vector<Case> cases = {
      {{"--seconds", "0"}, "not a number of seconds: 0"},
      {{"--seconds", "nan"}, "not a number of seconds: nan"},
      {{"--stall-seconds", "-1"}, "not a number of seconds: -1"},
      {{"--count", "0"}, "not a number of frames: 0"},
      {{"--count", "1x"}, "not a number of frames: 1x"},
      {{"--seconds"}, "--seconds needs a value"},
      {{"--verbose"}, "unexpected argument: --verbose"},
      {{"extra"}, "unexpected argument: extra"},
      {{"--ipfix", "h:0"}, "not a collector address (the port is 1 to 65535): h:0"},
      {{"--register", "--ipfix", "h:1"}, "--register goes alone (with --system-root at most)"},
      {{"--register", "--frames"}, "--register goes alone (with --system-root at most)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto parsed = parse(c.args);
    // Stops the case here on success, because error() may be read only when there is no value.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace vek::tools
