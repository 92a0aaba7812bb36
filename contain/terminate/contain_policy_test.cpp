/*
 * Checks how policy text is accepted or refused, and how a file on disk becomes an armed or
 * disarmed Load. One valid document serves as the base, and with() edits a single member of it as
 * text, so values of the wrong type can be tried. Refusals are compared as whole strings, so
 * rewording a reason or reordering the checks breaks these tests. The load test writes files with
 * different modes and sizes into a temporary tree and passes in the owner it requires.
 */
#include "contain/terminate/contain_policy.h"

#include <gtest/gtest.h>

#include "base/testing/temp_tree.h"

namespace vek::contain {
namespace {

using base::testing::runningUID;
using base::testing::TempTree;

// with() searches this text for a key followed by a colon and one space, and some cases below
// overwrite it at computed offsets, so its spacing and member order matter.
constexpr std::string_view valid =
    R"({"armed": true, "allowedPorts": [22, 443], "maxPer10Min": 2, "maxPerDay": 5, "allowRootTargets": false, "signal": "TERM", "dryRun": false})";

// The valid policy with one member's value text replaced (or the member removed
// when `value` is empty, or added when absent).
std::string with(const std::string& key, const std::string& value) {
  std::string text(valid);
  const std::string marker = "\"" + key + "\": ";
  const auto at = text.find(marker);
  if (at == std::string::npos) return text.substr(0, text.size() - 1) + ", " + marker + value + "}";
  const auto start = at + marker.size();
  auto end = start;
  // depth keeps the commas inside an array from ending the value. For "[22, 443]" it is 1 at the
  // inner comma and 0 again after the bracket, so the scan stops at the comma before maxPer10Min.
  int depth = 0;
  while (end < text.size() && !(depth == 0 && (text[end] == ',' || text[end] == '}'))) {
    depth += text[end] == '[' ? 1 : text[end] == ']' ? -1 : 0;
    ++end;
  }
  if (value.empty()) {
    const auto from = text[at - 2] == ',' ? at - 2 : at;
    const auto to = text[end] == ',' ? end + 2 : end;
    return text.substr(0, from) + text.substr(to);
  }
  return text.substr(0, start) + value + text.substr(end);
}

ContainChecked<ContainPolicy> parse(const std::string& text) {
  return ContainPolicy::parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ContainPolicy, ParsesAValidPolicy) {
  const auto policy = parse(std::string(valid));
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(*policy, (ContainPolicy{.armed = true, .allowedPorts = {22, 443}, .maxPer10Min = 2, .maxPerDay = 5,
                                    .allowRootTargets = false, .signal = "TERM", .dryRun = false}));
  EXPECT_EQ(parse(with("maxPer10Min", "2.0"))->maxPer10Min, 2);
  EXPECT_EQ(parse(with("allowedPorts", "[80, 80]"))->allowedPorts, (std::set<std::int64_t>{80}));
  EXPECT_EQ(parse(with("allowedPorts", "[]"))->allowedPorts, std::set<std::int64_t>{});
  // 1e3 is read as a floating-point number and accepted as port 1000; 1 and 65535 are the ends of
  // the range.
  EXPECT_EQ(parse(with("allowedPorts", "[1, 65535, 1e3]"))->allowedPorts, (std::set<std::int64_t>{1, 1000, 65535}));
  // maxPer10Min stays at 2 here, above the daily 1, and the policy still parses.
  EXPECT_TRUE(parse(with("maxPerDay", "1")));
  EXPECT_TRUE(parse(with("maxPer10Min", "3")));
  EXPECT_EQ(parse(with("maxPerDay", "10"))->maxPerDay, 10) << "no check that the short budget fits the day's";
}

TEST(ContainPolicy, RefusesEachRuleInOrderWithItsText) {
  // The case with zeta also overwrites the seven characters of "armed" and its quotes at offset 1,
  // giving two extra keys and a missing one. The last two cases break two rules at once. Their
  // offsets come from the untouched text and stay right because the member changed by with() lies
  // behind them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "policy is not a JSON object"},
      {"[]", "policy is not a JSON object"},
      {"\"text\"", "policy is not a JSON object"},
      {"3", "policy is not a JSON object"},
      {"{\"armed\": true", "policy is not a JSON object"},
      {std::string(valid) + " trailing", "policy is not a JSON object"},
      {with("mode", "1"), R"(policy keys wrong (extra ["mode"], missing []))"},
      {with("dryRun", ""), R"(policy keys wrong (extra [], missing ["dryRun"]))"},
      {with("zeta", "1").replace(1, 7, "\"armd\""), R"(policy keys wrong (extra ["armd", "zeta"], missing ["armed"]))"},
      {"{}", R"(policy keys wrong (extra [], missing ["allowRootTargets", "allowedPorts", "armed", "dryRun", "maxPer10Min", "maxPerDay", "signal"]))"},
      {with("armed", "1"), "policy boolean field has wrong type"},
      {with("dryRun", "\"false\""), "policy boolean field has wrong type"},
      {with("allowRootTargets", "null"), "policy boolean field has wrong type"},
      {with("maxPerDay", "true"), "policy limit field has wrong type"},
      {with("maxPer10Min", "2.5"), "policy limit field has wrong type"},
      {with("maxPer10Min", "\"2\""), "policy limit field has wrong type"},
      {with("maxPerDay", "1e19"), "policy limit field has wrong type"},
      {with("allowedPorts", "80"), "allowedPorts is not an array"},
      {with("allowedPorts", "[0]"), "allowedPorts has an invalid entry"},
      {with("allowedPorts", "[65536]"), "allowedPorts has an invalid entry"},
      {with("allowedPorts", "[\"80\"]"), "allowedPorts has an invalid entry"},
      {with("allowedPorts", "[true]"), "allowedPorts has an invalid entry"},
      {with("allowedPorts", "[80.5]"), "allowedPorts has an invalid entry"},
      {with("signal", "15"), "signal is not a string"},
      {with("signal", "\"term\""), "signal must be \"TERM\" (only SIGTERM is supported)"},
      {with("signal", "\"SIGTERM\""), "signal must be \"TERM\" (only SIGTERM is supported)"},
      {with("allowRootTargets", "true"), "allowRootTargets must be false (root targets are never killed)"},
      {with("maxPer10Min", "0"), "maxPer10Min must be 1...3"},
      {with("maxPer10Min", "4"), "maxPer10Min must be 1...3"},
      {with("maxPerDay", "11"), "maxPerDay must be 1...10"},
      {with("maxPerDay", "1e17"), "maxPerDay must be 1...10"},
      {with("maxPerDay", "-1"), "maxPerDay must be 1...10"},
      // Earlier rules win: the signal is checked before allowRootTargets, which comes before the limits.
      {with("signal", "\"KILL\"").replace(std::string(valid).find("false"), 5, "true "), "signal must be \"TERM\" (only SIGTERM is supported)"},
      {with("allowRootTargets", "true").replace(std::string(valid).find("\"maxPer10Min\": 2") + 15, 1, "9"),
       "allowRootTargets must be false (root targets are never killed)"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const auto policy = parse(text);
    // ASSERT ends the test at the first text that parses, since error() below needs a failure to
    // read.
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error(), reason);
  }
}

TEST(ContainPolicy, LoadArmsOnlyAValidArmedPolicyFromATrustedFile) {
  TempTree tree;
  // The required owner is an argument of load(), so these files can meet the rule without
  // belonging to root.
  const std::uint32_t uid = runningUID();
  tree.folder("vek", 0755);
  tree.file("vek/armed", std::string(valid), 0644);
  tree.file("vek/private", std::string(valid), 0600);
  tree.file("vek/disarmed", with("armed", "false"), 0644);
  // Breaks two conditions, armed=false and allowRootTargets=true. parse() runs before the armed
  // check, so the second is the one reported.
  tree.file("vek/rootTargets",
            R"({"armed": false, "allowedPorts": [], "maxPer10Min": 1, "maxPerDay": 1, "allowRootTargets": true, "signal": "TERM", "dryRun": true})",
            0644);
  tree.file("vek/groupwritable", std::string(valid), 0664);
  tree.file("vek/empty", "", 0644);
  // Trailing spaces are plain JSON whitespace, which leaves the size as the only difference: 65536
  // bytes is still accepted and 65537 is not.
  tree.file("vek/big", std::string(valid) + std::string(65536 - valid.size(), ' '), 0644);
  tree.file("vek/bigger", std::string(valid) + std::string(65537 - valid.size(), ' '), 0644);
  // The target is a valid policy, so the refusal comes from the link itself.
  tree.link("vek/link", tree.path("vek/armed"));

  using Load = ContainPolicy::Load;
  const auto armed = *parse(std::string(valid));
  const std::vector<std::pair<std::string, Load>> cases = {
      {"armed", Load::armedWith(armed)},
      {"private", Load::armedWith(armed)},
      {"big", Load::armedWith(armed)},
      {"disarmed", Load::disarmed("policy armed=false")},
      {"rootTargets", Load::disarmed("allowRootTargets must be false (root targets are never killed)")},
      {"groupwritable", Load::disarmed("policy group/other writable")},
      {"empty", Load::disarmed("policy is not a JSON object")},
      {"bigger", Load::disarmed("policy too large")},
      {"absent", Load::disarmed("policy missing")},
      {"link", Load::disarmed("policy cannot open (errno " + std::to_string(ELOOP) + ")")},
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file);
    const Load load = ContainPolicy::load(tree.path("vek/" + file), uid);
    EXPECT_EQ(load, expected);
    EXPECT_EQ(load.policy().has_value(), !load.reason().has_value());
  }
  // With the folder itself absent the reason names the directory, unlike the plain "policy
  // missing" for an absent file in an existing one.
  EXPECT_EQ(ContainPolicy::load(tree.path("nowhere/contain.policy"), uid).reason(),
            "policy directory " + tree.path("nowhere") + " missing");
}

}  // namespace
}  // namespace vek::contain
