/*
 * Checks the text side of NftAnchor: which anchor names and rule lines are taken, what they parse
 * to, and what script text is written from them. Expectations compare exact text, so a change in
 * spacing, statement order or the wording of an error fails here as well as a change in meaning.
 * The statement tests feed the result of parse to loadScript and so cover both steps at once.
 * Nothing here runs nft or needs root.
 */
#include "platform/linux/packet_filter/nft_anchor.h"

#include <gtest/gtest.h>

namespace vek::platform {
namespace {

using NftAnchor::RuleKind;

TEST(NftAnchor, AnchorNamesTakenAsTheyAre) {
  // Among the refused names are ones with characters that would split or end a name inside an nft
  // script: a blank, a semicolon, a quote, a newline, braces. The names of 128 and 129 characters
  // sit on either side of the length limit.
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
  // An ASSERT ends the test here, so the dereference below never touches a result that holds an
  // error.
  ASSERT_TRUE(quarantine) << quarantine.error();
  // The extra parentheses keep the commas inside the braces from being read as macro arguments.
  EXPECT_EQ(*quarantine, (NftAnchor::RuleSet{.tables = {{"vek_quarantine", {"10.0.0.7", "192.168.1.9"}}},
                                            .rules = {{RuleKind::blockFromTable, "vek_quarantine", {}, ""},
                                                      {RuleKind::blockToTable, "vek_quarantine", {}, ""}}}));
  const auto isolation = NftAnchor::parse(
      "pass quick on lo0 all\n"
      "pass quick from { 10.0.0.5, 192.168.1.2 } to any keep state\n"
      "pass quick from any to { 10.0.0.5, 192.168.1.2 } keep state\n"
      "pass quick proto udp from any port 68 to any port 67 keep state\n"
      "block drop quick all\n");
  ASSERT_TRUE(isolation) << isolation.error();
  const std::vector<std::string> list = {"10.0.0.5", "192.168.1.2"};
  // The rules must keep the order of the text, as the first match decides; the same two addresses
  // appear once as sources and once as destinations.
  EXPECT_EQ(isolation->rules, (std::vector<NftAnchor::Rule>{{RuleKind::passLoopback, "", {}, ""},
                                                           {RuleKind::passFrom, "", list, ""},
                                                           {RuleKind::passTo, "", list, ""},
                                                           {RuleKind::passDHCP, "", {}, ""},
                                                           {RuleKind::blockAll, "", {}, ""}}));
  const auto ether = NftAnchor::parse(
      "ether pass quick proto 0x0806\n"
      "ether block in quick from 02:00:0a:09:01:0a\n"
      "ether block out quick to 02:00:0a:09:01:0a\n");
  ASSERT_TRUE(ether) << ether.error();
  EXPECT_EQ(ether->rules, (std::vector<NftAnchor::Rule>{{RuleKind::etherPassARP, "", {}, ""},
                                                       {RuleKind::etherBlockFrom, "", {}, "02:00:0a:09:01:0a"},
                                                       {RuleKind::etherBlockTo, "", {}, "02:00:0a:09:01:0a"}}));
  // One empty line and one of two blanks: both are skipped, and a text without rules is an empty
  // set, not an error.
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
      {"ether block in quick from 02:00:0A:09:01:0A\n",
       "line 1: not a rule this tool takes: ether block in quick from 02:00:0A:09:01:0A"},
      {"ether block in quick from 02:00:0a:09:01\n", "line 1: not a rule this tool takes: ether block in quick from 02:00:0a:09:01"},
      {"ether block in quick to 02:00:0a:09:01:0a\n",
       "line 1: not a rule this tool takes: ether block in quick to 02:00:0a:09:01:0a"},
      {"ether block in quick from 02:00:0a:09:01:0a 02:00:0a:09:01:0b\n", "line 1: more than one hardware address"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = NftAnchor::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), error);
  }
}

// Each rule form as nftables statements. A pf "keep state" also passes the
// answers: conntrack's original direction names the side that began.
TEST(NftAnchor, EachRuleBecomesItsStatements) {
  // The second text is the body of the rules chain, with the four blanks loadScript puts before
  // each statement. A rule that passes answers too gives two lines: the direct match and the one
  // on the connection's origin.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pass quick on lo0 all\n", "    iifname \"lo\" accept\n    oifname \"lo\" accept\n"},
      {"pass quick from { 10.0.0.5, 192.168.1.2 } to any keep state\n",
       "    ip saddr { 10.0.0.5, 192.168.1.2 } accept\n    ct original ip saddr { 10.0.0.5, 192.168.1.2 } accept\n"},
      {"pass quick from any to { 10.0.0.5 } keep state\n",
       "    ip daddr { 10.0.0.5 } accept\n    ct original ip daddr { 10.0.0.5 } accept\n"},
      // Address assignment: a client's request to a server, and the server's answer.
      {"pass quick proto udp from any port 68 to any port 67 keep state\n",
       "    udp sport 68 udp dport 67 accept\n"
       "    meta l4proto udp ct original proto-src 68 ct original proto-dst 67 accept\n"},
      {"block drop quick all\n", "    drop\n"},
      {"table <q> persist { 10.0.0.7 }\nblock drop quick from <q> to any\nblock drop quick from any to <q>\n",
       "    ip saddr @q drop\n    ip daddr @q drop\n"},
  };
  for (const auto& [text, statements] : cases) {
    SCOPED_TRACE(text);
    const auto rules = NftAnchor::parse(text);
    ASSERT_TRUE(rules) << rules.error();
    const std::string script = NftAnchor::loadScript("a", *rules, false, {});
    // The search runs from the chain's opening to its closing brace, so an extra, missing or
    // misplaced statement fails it; what stands before the chain, such as the set of table q, is
    // left out of the comparison.
    EXPECT_NE(script.find("  chain rules {\n" + statements + "  }\n"), std::string::npos) << script;
  }
}

TEST(NftAnchor, ScriptsReplaceTheTableWholeAndHookOnlyWhileFiltering) {
  const auto rules = NftAnchor::parse("table <q> persist { 10.0.0.7 }\nblock drop quick from <q> to any\n").value();
  // The four removal lines name both families, though this rule set has no hardware addresses: an
  // earlier load may have left a netdev table.
  const std::string head =
      "add table inet vek_a/1\n"
      "delete table inet vek_a/1\n"
      "add table netdev vek_a/1\n"
      "delete table netdev vek_a/1\n"
      "table inet vek_a/1 {\n"
      "  set q { type ipv4_addr; elements = { 10.0.0.7 }; }\n"
      "  chain rules {\n"
      "    ip saddr @q drop\n"
      "  }\n";
  // The interface is passed but unused, as only hardware-address rules need a netdev table.
  EXPECT_EQ(NftAnchor::loadScript("a/1", rules, false, {"eth0"}), head + "}\n");
  EXPECT_EQ(NftAnchor::loadScript("a/1", rules, true, {"eth0"}),
            head +
                "  chain input { type filter hook input priority 0; policy accept; jump rules; }\n"
                "  chain output { type filter hook output priority 0; policy accept; jump rules; }\n"
                "  chain forward { type filter hook forward priority 0; policy accept; jump rules; }\n"
                "}\n");
  EXPECT_EQ(NftAnchor::loadScript("a/1", {}, true, {"eth0"}), NftAnchor::flushScript("a/1"));
  // Switched off, each hook is added, flushed and deleted, which works whether or not it was
  // there; the chain "rules" is not named, so the rules stay loaded.
  EXPECT_EQ(NftAnchor::filteringScript({"inet vek_a"}, false, {"eth0"}),
            "add chain inet vek_a input { type filter hook input priority 0; policy accept; }\n"
            "flush chain inet vek_a input\n"
            "delete chain inet vek_a input\n"
            "add chain inet vek_a output { type filter hook output priority 0; policy accept; }\n"
            "flush chain inet vek_a output\n"
            "delete chain inet vek_a output\n"
            "add chain inet vek_a forward { type filter hook forward priority 0; policy accept; }\n"
            "flush chain inet vek_a forward\n"
            "delete chain inet vek_a forward\n");
  // Of eight tables three are taken. The others fail on the prefix (other), the family (ip,
  // bridge), the empty anchor after "vek_", or the extra words after vek_c.
  EXPECT_EQ(NftAnchor::anchorTables("table inet vek_a/1\ntable inet other\ntable ip vek_b\ntable inet vek_\n"
                                    "table inet vek_c flags dormant\ntable inet vek_com.apple/250.VEKQuarantine\n"
                                    "table netdev vek_com.apple/250.VEKQuarantine\ntable bridge vek_d\n"),
            (std::vector<std::string>{"inet vek_a/1", "inet vek_com.apple/250.VEKQuarantine",
                                      "netdev vek_com.apple/250.VEKQuarantine"}));
}

TEST(NftAnchor, HardwareAddressRulesSitOnEveryEthernetInterface) {
  const auto rules = NftAnchor::parse(
                         "ether pass quick proto 0x0806\n"
                         "ether block in quick from 02:00:0a:09:01:0a\n"
                         "ether block out quick to 02:00:0a:09:01:0a\n")
                         .value();
  // The ARP rule goes to both chains, while the block rules go one to each: the source address is
  // matched on received frames and the destination on sent ones. ARP comes first, so frames of the
  // blocked address still pass when they are ARP.
  const std::string chains =
      "table netdev vek_q {\n"
      "  chain rules_in {\n"
      "    ether type arp accept\n"
      "    ether saddr 02:00:0a:09:01:0a drop\n"
      "  }\n"
      "  chain rules_out {\n"
      "    ether type arp accept\n"
      "    ether daddr 02:00:0a:09:01:0a drop\n"
      "  }\n";
  // The quote in the second name could end the quoted string in the script, so validDevice turns
  // it down and the list keeps the other two.
  const std::string script = NftAnchor::loadScript("q", rules, true, {"eth0", "bad\"name", "br-lan"});
  EXPECT_NE(script.find(chains +
                        "  chain ingress { type filter hook ingress devices = { \"eth0\", \"br-lan\" } priority 0; "
                        "policy accept; jump rules_in; }\n"
                        "  chain egress { type filter hook egress devices = { \"eth0\", \"br-lan\" } priority 0; "
                        "policy accept; jump rules_out; }\n"
                        "}\n"),
            std::string::npos)
      << script;
  // The closing brace right after rules_out shows that no hook chain follows.
  EXPECT_NE(NftAnchor::loadScript("q", rules, true, {}).find(chains + "}\n"), std::string::npos) << "no interface: no hook";
  // The old chain is deleted before the new one is made, so the hook gets the interfaces given
  // now, here just eth0. The jump is a rule of its own here, not part of the chain's text as in
  // loadScript.
  EXPECT_EQ(NftAnchor::filteringScript({"netdev vek_q"}, true, {"eth0"}),
            "add chain netdev vek_q ingress\n"
            "flush chain netdev vek_q ingress\n"
            "delete chain netdev vek_q ingress\n"
            "add chain netdev vek_q ingress { type filter hook ingress devices = { \"eth0\" } priority 0; policy accept; }\n"
            "add rule netdev vek_q ingress jump rules_in\n"
            "add chain netdev vek_q egress\n"
            "flush chain netdev vek_q egress\n"
            "delete chain netdev vek_q egress\n"
            "add chain netdev vek_q egress { type filter hook egress devices = { \"eth0\" } priority 0; policy accept; }\n"
            "add rule netdev vek_q egress jump rules_out\n");
}

}  // namespace
}  // namespace vek::platform
