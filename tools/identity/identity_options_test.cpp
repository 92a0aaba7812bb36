/*
 * Runs parseIdentityOptions over tables of argument lists, one for lists it accepts and one for
 * lists it refuses. Accepted lists are compared as whole IdentityOptions values, so a path that
 * lands in the wrong member fails too. Refused lists are compared by their exact error text.
 */
#include "tools/identity/identity_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::tools {
namespace {

TEST(IdentityOptions, ReadsEachFileOptionOnceInAnyOrder) {
  const struct Case {
    std::vector<std::string_view> args;
    IdentityOptions expected;
  } cases[] = {
      {{}, {}},
      {{"--save", "out.json", "--load", "in.json"}, {.loadPath = "in.json", .savePath = "out.json"}},
      {{"--from-capture", "a.pcap"}, {.capturePath = "a.pcap"}},
      {{"--load", "t.json", "--from-capture", "a.pcap", "--save", "t.json"},
       {.loadPath = "t.json", .capturePath = "a.pcap", .savePath = "t.json"}},
      {{"--load", "t.json", "--help"}, {.help = true}},
      {{"-h"}, {.help = true}},
  };
  // The trace prints the argument list, since the cases have no names of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto options = parseIdentityOptions(c.args);
    // Must stop the test here on a failure, because the next line dereferences the options.
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(*options, c.expected);
  }
}

// Both an absent and an empty value count as a missing file. A bare file name is refused as well,
// since every path needs its option.
TEST(IdentityOptions, RefusesWhatItCannotRunAsWritten) {
  const struct Case {
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {{"--load"}, "--load needs a file"},
      {{"--save", ""}, "--save needs a file"},
      {{"--load", "a.json", "--load", "b.json"}, "--load given twice"},
      {{"in.json"}, "unexpected argument: in.json"},
      {{"--capture", "a.pcap"}, "unexpected argument: --capture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto options = parseIdentityOptions(c.args);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error(), c.error);
  }
}

}  // namespace
}  // namespace vek::tools
