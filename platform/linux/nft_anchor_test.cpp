/*
 * Pins down the anchor translation by comparing whole values: parsed rule sets, complete error
 * texts and complete scripts. Nothing here calls nft or needs a kernel table, since the functions
 * only turn text into text. The tests follow the path of the data, from anchor names through
 * parsing and refusals to the scripts and the reading of a table listing. A change to a script's
 * spacing or to an error's wording therefore fails here.
 */
#include "platform/linux/nft_anchor.h"

#include <gtest/gtest.h>

namespace vek::platform {
namespace {

using NftAnchor::RuleKind;

// The refused names include a leading separator and characters that would end a name inside a
// script: blank, semicolon, quote, newline and braces. The last two cases stand on either side of
// the 128-character limit.
TEST(NftAnchor, AnchorNamesTakenAsTheyAre) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"com.apple/250.VEKQuarantine", true}, {"com.apple/251.VEKIsolate", true}, {"a", true},
      {"", false}, {"/x", false}, {".x", false}, {"a b", false}, {"a;b", false}, {"a\"b", false},
      {"a\nb", false}, {"a{b}", false}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
  };
  for (const auto& [anchor, valid] : cases) {
    SCOPED_TRACE(anchor);
    EXPECT_EQ(NftAnchor::validAnchor(anchor), valid);
  }
}

TEST(NftAnchor, ParsesEveryFormTheHelperWrites) {
  const auto quarantine = NftAnchor::parse(
      "table <vek_quarantine> persist { 10.0.0.7, 192.168.1.9 }\n"
      "block drop quick from <vek_quarantine> to any\n"
      "block drop quick from any to <vek_quarantine>\n");
  // Must hold before the result is dereferenced below; on failure the refusal text is printed.
  ASSERT_TRUE(quarantine) << quarantine.error();
  // The defaulted comparison covers names, addresses and their order, so a reordered rule fails
  // too.
  EXPECT_EQ(*quarantine, (NftAnchor::RuleSet{.tables = {{"vek_quarantine", {"10.0.0.7", "192.168.1.9"}}},
                                            .rules = {{RuleKind::blockFromTable, "vek_quarantine", {}},
                                                      {RuleKind::blockToTable, "vek_quarantine", {}}}}));
  const auto isolation = NftAnchor::parse(
      "pass quick on lo0 all\n"
      "pass quick from { 10.0.0.5, 192.168.1.2 } to any keep state\n"
      "pass quick from any to { 10.0.0.5, 192.168.1.2 } keep state\n"
      "pass quick proto udp from any port 68 to any port 67 keep state\n"
      "block drop quick all\n");
  ASSERT_TRUE(isolation) << isolation.error();
  const std::vector<std::string> list = {"10.0.0.5", "192.168.1.2"};
  EXPECT_EQ(isolation->rules, (std::vector<NftAnchor::Rule>{{RuleKind::passLoopback, "", {}},
                                                           {RuleKind::passFrom, "", list},
                                                           {RuleKind::passTo, "", list},
                                                           {RuleKind::passDHCP, "", {}},
                                                           {RuleKind::blockAll, "", {}}}));
  // An empty line and a line of blanks are both accepted and add no rule.
  EXPECT_EQ(NftAnchor::parse("\n  \n")->rules.size(), 0U);
}

TEST(NftAnchor, RefusesEverythingElseNamingTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pass all\n", "line 1: not a rule this tool takes: pass all"},
      {"block drop quick all\npass in quick all\n", "line 2: not a rule this tool takes: pass in quick all"},
      {"block drop quick from <t> to any\n", "line 1: table <t> is not declared"},
      {"table <t> persist { 10.0.0.1 }\ntable <t> persist { }\n", "line 2: table <t> declared twice"},
      {"table <T> persist { 10.0.0.1 }\n", "line 1: not a table name this tool takes"},
      {"table <> persist {}\n", "line 1: not a table name this tool takes"},
      {"block drop quick from <> to any\n", "line 1: not a table name this tool takes"},
      {"table <t;x> persist { 10.0.0.1 }\n", "line 1: not a table name this tool takes"},
      {"pass quick from { 10.0.0.1; flush ruleset } to any keep state\n", "line 1: not an IPv4 address: 10.0.0.1;"},
      {"pass quick from { 10.0.0.1, } to any keep state\n", "line 1: malformed address list"},
      {"pass quick from { , 10.0.0.1 } to any keep state\n", "line 1: malformed address list"},
      {"pass quick from { 10.0.0.1 10.0.0.2 } to any keep state\n", "line 1: malformed address list"},
      {"pass quick from { 10.0.0.1 to any keep state\n", "line 1: malformed address list"},
      {"pass quick from { } to any keep state\n", "line 1: empty address list"},
      {"pass quick from { 010.0.0.1 } to any keep state\n", "line 1: not an IPv4 address: 010.0.0.1"},
      {"pass quick from { fe80::1 } to any keep state\n", "line 1: not an IPv4 address: fe80::1"},
      {"pass quick on eth0 all\n", "line 1: not a rule this tool takes: pass quick on eth0 all"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = NftAnchor::parse(text);
    // Leaves the whole test at the first text that is accepted, as error() needs a refusal to
    // read.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), error);
  }
}

TEST(NftAnchor, ScriptsReplaceTheTableWholeAndHookOnlyWhileFiltering) {
  const auto rules = NftAnchor::parse("table <q> persist { 10.0.0.7 }\nblock drop quick from <q> to any\n").value();
  // Shared by both expectations below, which shows that filtering adds the two base chains and
  // changes nothing else.
  const std::string head =
      "add table inet vek_a/1\n"
      "delete table inet vek_a/1\n"
      "table inet vek_a/1 {\n"
      "  set q { type ipv4_addr; elements = { 10.0.0.7 }; }\n"
      "  chain rules {\n"
      "    ip saddr @q drop\n"
      "  }\n";
  EXPECT_EQ(NftAnchor::loadScript("a/1", rules, false), head + "}\n");
  EXPECT_EQ(NftAnchor::loadScript("a/1", rules, true),
            head +
                "  chain input { type filter hook input priority 0; policy accept; jump rules; }\n"
                "  chain output { type filter hook output priority 0; policy accept; jump rules; }\n"
                "}\n");
  // With no tables and no rules the script stops after the delete, even though filtering is on:
  // there is no "rules" chain to jump to.
  EXPECT_EQ(NftAnchor::loadScript("a/1", {}, true), NftAnchor::flushScript("a/1"));
  // Unhooking adds, flushes and deletes, in that order, for each hook; the chain "rules" is not
  // touched.
  EXPECT_EQ(NftAnchor::filteringScript({"vek_a"}, false),
            "add chain inet vek_a input { type filter hook input priority 0; policy accept; }\n"
            "flush chain inet vek_a input\n"
            "delete chain inet vek_a input\n"
            "add chain inet vek_a output { type filter hook output priority 0; policy accept; }\n"
            "flush chain inet vek_a output\n"
            "delete chain inet vek_a output\n");
  // Four lines must be passed over: a name without the prefix, a table of family ip, a bare
  // prefix, and a line of five words because of its flags. The two that remain keep their listing
  // order.
  EXPECT_EQ(NftAnchor::anchorTables("table inet vek_a/1\ntable inet other\ntable ip vek_b\ntable inet vek_\n"
                                    "table inet vek_c flags dormant\ntable inet vek_com.apple/250.VEKQuarantine\n"),
            (std::vector<std::string>{"vek_a/1", "vek_com.apple/250.VEKQuarantine"}));
}

}  // namespace
}  // namespace vek::platform
