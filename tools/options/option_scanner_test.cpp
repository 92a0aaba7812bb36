/*
 * Checks the scanner and numberValue by comparing exactly what they return, including the wording
 * of each refusal. A table of command lines goes through a helper that drains a scanner into a
 * list of words and one refusal, and both are compared with the expected ones. A second test steps
 * a scanner by hand to change its options midway, and a third feeds numberValue text at and beyond
 * the limits of its types.
 */
#include "tools/options/option_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::tools {
namespace {

using Takes = Option::Takes;

// Each scanner gets its own copy of this list, so cases share no "given twice" state. Only --many
// may repeat with a value.
const std::vector<Option> options = {
    {"--flag"},
    {"-h"},
    {"--value", Takes::value},
    {"--file", Takes::file},
    {"--many", Takes::value, true},
};

// What a whole scan handed over, or the refusal that ended it.
struct Scan {
  // These view the caller's args, so a Scan must not be read after those are gone.
  std::vector<ScannedWord> words;
  // Empty when the scan reached its end without a refusal.
  std::string refusal;
};

Scan scan(const std::vector<std::string_view>& args, ScanRules rules) {
  Scan result;
  OptionScanner scanner(args, options, rules);
  // next() may only be called while words remain, so a trailing end marker must already count as
  // done: for "a", "--" the loop has to stop after "a".
  while (!scanner.done()) {
    const auto word = scanner.next();
    if (!word) {
      result.refusal = word.error();
      EXPECT_TRUE(scanner.done()) << "a refusal ends the scan";
      break;
    }
    result.words.push_back(*word);
  }
  return result;
}

TEST(OptionScanner, HandsOverEachWordInOrderOrTheOneRefusal) {
  const ScanRules plain;
  const ScanRules twoWords{.positionals = 2};
  const ScanRules inlined{.inlineValues = true};
  const ScanRules ended{.positionals = ScanRules::anyNumber, .endMarker = true};
  // The prefix decides before the option list does: "-h" is listed in options, yet under this rule
  // it comes back as a positional word, as "-1" does.
  const ScanRules longOnly{.optionPrefix = "--", .positionals = ScanRules::anyNumber};
  // Some cases fix which refusal wins: "--value a --value" reports the missing value, while
  // "--value a --value=b" reports the repeat.
  const struct Case {
    std::string name;
    std::vector<std::string_view> args;
    ScanRules rules;
    // Words handed over before a refusal are expected here too, so a late error must not lose
    // them.
    std::vector<ScannedWord> words;
    std::string refusal;
  } cases[] = {
      {"nothing", {}, plain, {}, ""},
      {"flags, also twice", {"--flag", "-h", "--flag"}, plain, {{"--flag", ""}, {"-h", ""}, {"--flag", ""}}, ""},
      {"a value is the next word, whatever it is",
       {"--value", "--flag", "--file", "f"},
       plain,
       {{"--value", "--flag"}, {"--file", "f"}},
       ""},
      {"an empty value", {"--value", ""}, plain, {{"--value", ""}}, ""},
      {"missing value", {"--flag", "--value"}, plain, {{"--flag", ""}}, "--value needs a value"},
      {"missing file", {"--file"}, plain, {}, "--file needs a file"},
      {"empty file", {"--file", ""}, plain, {}, "--file needs a file"},
      {"an option where the file should be", {"--file", "--flag"}, plain, {}, "--file needs a file"},
      {"a file may begin with one dash", {"--file", "-f"}, plain, {{"--file", "-f"}}, ""},
      {"given twice", {"--value", "a", "--value", "b"}, plain, {{"--value", "a"}}, "--value given twice"},
      {"given twice without its value", {"--value", "a", "--value"}, plain, {{"--value", "a"}}, "--value needs a value"},
      {"repeatable", {"--many", "a", "--many", "b"}, plain, {{"--many", "a"}, {"--many", "b"}}, ""},
      {"unknown option", {"--flag", "--verbose", "--flag"}, plain, {{"--flag", ""}}, "unexpected argument: --verbose"},
      {"a lone dash is an unknown option", {"-"}, plain, {}, "unexpected argument: -"},
      {"no positional word allowed", {"a.pcap"}, plain, {}, "unexpected argument: a.pcap"},
      {"positional words up to the count",
       {"a", "--flag", "b", "c"},
       twoWords,
       {{"", "a"}, {"--flag", ""}, {"", "b"}},
       "unexpected argument: c"},
      {"inline value", {"--value=a=b", "--many="}, inlined, {{"--value", "a=b"}, {"--many", ""}}, ""},
      {"inline value given twice", {"--value", "a", "--value=b"}, inlined, {{"--value", "a"}}, "--value given twice"},
      {"inline empty file", {"--file="}, inlined, {}, "--file needs a file"},
      {"inline value on a flag", {"--flag=yes"}, inlined, {}, "unexpected argument: --flag=yes"},
      {"inline value of an unknown option", {"--other=a"}, inlined, {}, "unexpected argument: --other=a"},
      {"no inline values unless the tool takes them", {"--value=a"}, plain, {}, "unexpected argument: --value=a"},
      {"-- ends the options",
       {"--flag", "--", "--flag", "--", "-x"},
       ended,
       {{"--flag", ""}, {"", "--flag"}, {"", "--"}, {"", "-x"}},
       ""},
      {"a trailing -- leaves nothing to hand over", {"a", "--"}, ended, {{"", "a"}}, ""},
      {"-- is an unknown option unless the tool ends options with it", {"--"}, plain, {}, "unexpected argument: --"},
      {"options begin with the tool's prefix",
       {"-1", "--value", "v", "-h"},
       longOnly,
       {{"", "-1"}, {"--value", "v"}, {"", "-h"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scan result = scan(c.args, c.rules);
    EXPECT_EQ(result.words, c.words);
    EXPECT_EQ(result.refusal, c.refusal);
  }
}

TEST(OptionScanner, ASubcommandsOptionsFollowItAndCountWhatCameBefore) {
  const std::vector<std::string_view> args = {"--value", "a", "run", "--step", "1", "--value", "b"};
  OptionScanner scanner(args, options, {.positionals = ScanRules::anyNumber});
  EXPECT_EQ(scanner.next().value(), (ScannedWord{"--value", "a"}));
  EXPECT_EQ(scanner.next().value(), (ScannedWord{"", "run"}));
  // The new list replaces the old one, so --value has to be named again to be recognised. The
  // default rules also allow no further positional words.
  scanner.switchTo({{"--step", Takes::value}, {"--value", Takes::value}}, {});
  EXPECT_EQ(scanner.next().value(), (ScannedWord{"--step", "1"}));
  // The first --value was read under the earlier options, and "b" is present, so the repeat is the
  // only ground for refusal.
  const auto twice = scanner.next();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "--value given twice");
}

// False for NaN but true for positive infinity, which leaves infinity to numberValue's own finite
// check.
bool positive(double value) { return value > 0; }

TEST(OptionScanner, ReadsNumbersWhole) {
  EXPECT_EQ(numberValue<std::int64_t>("-12", "a whole number").value(), -12);
  EXPECT_EQ(numberValue<double>("2.5", "a number of seconds", positive).value(), 2.5);
  EXPECT_EQ(numberValue<std::uint32_t>("4294967295", "a domain").value(), 4294967295U);
  // The refusal quotes the text unchanged, so " 3" gives two spaces after the colon. The last
  // number is one more than the int64 maximum.
  const struct Case {
    std::string text;
    std::string refusal;
  } cases[] = {
      {"", "not a whole number: "},
      {"3x", "not a whole number: 3x"},
      {" 3", "not a whole number:  3"},
      {"+3", "not a whole number: +3"},
      {"1.5", "not a whole number: 1.5"},
      {"9223372036854775808", "not a whole number: 9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = numberValue<std::int64_t>(c.text, "a whole number");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.refusal);
  }
  for (const std::string_view text : {"0", "-1", "nan", "inf", "-inf", "1e999"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(numberValue<double>(text, "a number of seconds", positive));
  }
  // One past the uint32 maximum accepted above; it must be refused, not wrapped to 0.
  EXPECT_FALSE(numberValue<std::uint32_t>("4294967296", "a domain"));
  EXPECT_FALSE(numberValue<std::uint32_t>("-1", "a domain"));
}

}  // namespace
}  // namespace vek::tools
