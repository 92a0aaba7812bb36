/*
 * Runs parseOptions on whole command lines and checks the Options or the exact message that comes
 * back. The first two tests cover what is accepted, from a file and from a live interface. The
 * last is a table of refused command lines, which also pins the messages of the scanner and of the
 * flow export options, as users see them through this tool.
 */
#include "tools/decode/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace vek::tools {
namespace {

// The vector lets a test pass a braced list and keeps the words in place while parseOptions views
// them through its span. The Options returned hold their own strings.
base::Expected<Options, std::string> parse(std::vector<std::string_view> args) { return parseOptions(args); }

TEST(ParseOptions, ReadsEachMode) {
  // One address is written with colons and one as twelve bare digits. Both end up as plain numbers
  // in the set, so 00:1a:2b:3c:4d:5e is 0x001A2B3C4D5E.
  const auto records = parse({"--bpf", "--own-mac", "00:1a:2b:3c:4d:5e", "--own-mac", "3c22fb123456", "x.bpf"});
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(records->mode, Options::Mode::records);
  EXPECT_TRUE(records->raw);
  EXPECT_EQ(records->ownMACs, (std::set<std::uint64_t>{0x001A2B3C4D5E, 0x3C22FB123456}));
  EXPECT_EQ(records->path, "x.bpf");

  const auto flows = parse({"--flows", "--max-flows", "3", "--idle", "1.5", "x.pcap"});
  ASSERT_TRUE(flows) << flows.error();
  EXPECT_EQ(flows->mode, Options::Mode::flows);
  EXPECT_EQ(flows->maxFlows, 3);
  EXPECT_EQ(flows->idle, 1.5);

  // The file comes before the options here, the brackets are gone from the parsed host, and the
  // domain is the largest that 32 bits hold.
  const auto ipfix = parse({"x.pcap", "--ipfix", "[::1]:4739", "--active-timeout", "30", "--idle-timeout", "5",
                            "--observation-domain", "4294967295"});
  ASSERT_TRUE(ipfix) << ipfix.error();
  EXPECT_EQ(ipfix->mode, Options::Mode::ipfix);
  EXPECT_EQ(ipfix->flowExport.settings,
            (FlowExportSettings{.collector = {"::1", 4739}, .activeTimeout = 30, .idleTimeout = 5,
                                .observationDomain = 4294967295}));

  // Neither needs a capture file, because parseOptions returns before it looks for one.
  EXPECT_EQ(parse({"--help"})->mode, Options::Mode::help);
  EXPECT_EQ(parse({"--print-filter"})->mode, Options::Mode::printFilter);
}

TEST(ParseOptions, ReadsALiveCapture) {
  const auto live = parse({"--live", "eth0", "--count", "10", "--seconds", "2.5", "--promisc", "--write", "x.pcap",
                           "--own-mac", "00:1a:2b:3c:4d:5e"});
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->mode, Options::Mode::records);
  ASSERT_TRUE(live->live);
  EXPECT_EQ(live->live->interface, "eth0");
  EXPECT_EQ(live->live->count, 10);
  EXPECT_EQ(live->live->seconds, 2.5);
  EXPECT_TRUE(live->live->promiscuous);
  EXPECT_EQ(live->live->writePath, "x.pcap");
  // A live capture leaves the path empty; the two sources exclude each other.
  EXPECT_EQ(live->path, "");

  const auto bare = parse({"--flows", "--live", "eth0"});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->mode, Options::Mode::flows);
  // Compares the whole struct, so this also proves that count, seconds, promiscuous and writePath
  // stay unset when their options are absent.
  EXPECT_EQ(bare->live, (LiveCapture{.interface = "eth0"}));
  EXPECT_FALSE(parse({"a.pcap"})->live);
}

TEST(ParseOptions, RefusesWhatItCannotUse) {
  // parseOptions stops at the first problem it meets, so a command line here should break one
  // rule; with two, the order of the checks would decide the message.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{}, "no capture file given"},
      {{"a.pcap", "b.pcap"}, "unexpected argument: b.pcap"},
      {{"--own-mac", "00:1a:2b", "a.pcap"}, "not a hardware address: 00:1a:2b"},
      {{"--own-mac"}, "--own-mac needs a value"},
      {{"--flows", "--max-flows", "3x", "a.pcap"}, "not a whole number: 3x"},
      {{"--flows", "--idle", "-1", "a.pcap"}, "not a number of seconds: -1"},
      {{"--flows", "--idle", "nan", "a.pcap"}, "not a number of seconds: nan"},
      {{"--idle", "5", "a.pcap"}, "--max-flows and --idle go with --flows"},
      {{"--verbose", "a.pcap"}, "unexpected argument: --verbose"},
      {{"--print-filter", "a.pcap"}, "unexpected argument: --print-filter"},
      {{"--live", "eth0", "a.pcap"}, "unexpected argument: a.pcap"},
      {{"--live", "eth0", "--bpf"}, "--bpf goes with a file"},
      {{"--live", "eth0", "--count", "0"}, "not a number of records: 0"},
      {{"--live", "eth0", "--seconds", "0"}, "not a number of seconds: 0"},
      {{"--count", "5", "a.pcap"}, "--count, --seconds, --promisc and --write go with --live"},
      {{"--promisc", "a.pcap"}, "--count, --seconds, --promisc and --write go with --live"},
      {{"--live"}, "--live needs a value"},
      {{"--ipfix", "collector", "a.pcap"}, "not a collector address (HOST:PORT): collector"},
      {{"--ipfix", "h:70000", "a.pcap"}, "not a collector address (the port is 1 to 65535): h:70000"},
      {{"a.pcap", "--ipfix"}, "--ipfix needs a value"},
      {{"--ipfix", "h:1", "--idle-timeout", "0", "a.pcap"}, "not a time-out (more than 0, at most 86400 seconds): 0"},
      {{"--ipfix", "h:1", "--observation-domain", "-1", "a.pcap"},
       "not an observation domain (0 to 4294967295): -1"},
      {{"--active-timeout", "5", "a.pcap"}, "--active-timeout, --idle-timeout and --observation-domain go with --ipfix"},
      {{"--flows", "--ipfix", "h:1", "a.pcap"}, "--ipfix and --flows are two runs"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const auto options = parse(args);
    // Leaves the test if the arguments were accepted, so that error() is not read from a result
    // holding Options. The trace above names the case by its expected message.
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error(), message);
  }
}

}  // namespace
}  // namespace vek::tools
