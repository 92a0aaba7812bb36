#include "contain/service/pf_control.h"

#include <gtest/gtest.h>

#include "contain/testing/network_environment.h"

namespace vek::contain {
namespace {

using testing::NetworkWorld;

TEST(PfControl, TokenIsTheDigitsOfTheFirstMatch) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"pf enabled\nToken : 18446744069591539887\n", "18446744069591539887"},
      {"Token : 12 and Token : 34", "12"},
      {"Token : x\nToken : 7", "7"},  // the first that matches, not the first that starts alike
      {"Token : 5abc", "5"},
      {"Token :5", std::nullopt},
      {"token : 5", std::nullopt},
      {"Token :  5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, token] : cases) {
    SCOPED_TRACE(output);
    const auto found = PfControl::token(output);
    EXPECT_EQ(found ? std::optional(*found) : std::nullopt, token);
    if (!found) {
      EXPECT_EQ(found.error(), "no token in the tool's output");
    }
  }
}

TEST(PfControl, RefusalQuotesTheFirst160Characters) {
  // 150 plus 10 two-byte letters make 160 characters but 170 bytes, so a cut counted in bytes
  // would keep only five of the letters.
  const std::string output = std::string(150, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9tail";
  EXPECT_EQ(PfControl::refusal(output),
            "pf did not accept the rules: " + std::string(150, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(PfControl::refusal("short"), "pf did not accept the rules: short");
}

TEST(PfControl, TheFourInvocationsAndTheGiveUpOrder) {
  NetworkWorld world;
  const auto env = testing::networkEnvironment(world);
  EXPECT_EQ(PfControl::load(env, "a/1", "rules\n"), std::nullopt);
  world.loadStatus = 1;
  world.loadOutput = "syntax error";
  EXPECT_EQ(PfControl::load(env, "a/1", "rules\n"), "pf did not accept the rules: syntax error");
  using Enabled = base::Expected<std::string, std::string>;
  EXPECT_EQ(PfControl::enable(env), Enabled("4242"));
  world.enableOutput = "vek-pfctl: filtering not turned on: nft: no";
  EXPECT_EQ(PfControl::enable(env),
            Enabled(base::Unexpected(std::string("pf did not enable the rules: vek-pfctl: filtering not turned on: nft: no"))));

  using GiveUp = PfControl::GiveUpOutcome;
  std::optional<std::string> token = "99";
  EXPECT_EQ(PfControl::giveUp(env, "a/1", token), GiveUp{});
  EXPECT_EQ(token, std::nullopt);
  std::optional<std::string> none;
  EXPECT_EQ(PfControl::giveUp(env, "a/1", none), GiveUp{});
  // The rules gone but the reference not taken back (a damaged reference store):
  // told, and the token forgotten, as nothing of the owner's filters any more.
  world.releaseStatus = 1;
  world.storeOutput = "vek-pfctl: /run/vek/pf-references.json is damaged";
  token = "97";
  EXPECT_EQ(PfControl::giveUp(env, "a/1", token),
            (GiveUp{.notRemoved = std::nullopt,
                    .notReleased = "pf did not give back reference 97: vek-pfctl: /run/vek/pf-references.json is damaged"}));
  EXPECT_EQ(token, std::nullopt);
  // Rules the tool could not remove are never given up: the reference stays.
  world.flushStatus = 1;
  world.flushOutput = "vek-pfctl: anchor not flushed: Error: no";
  token = "98";
  EXPECT_EQ(PfControl::giveUp(env, "a/1", token),
            (GiveUp{.notRemoved = "pf did not remove the rules: vek-pfctl: anchor not flushed: Error: no", .notReleased = std::nullopt}));
  EXPECT_EQ(token, "98");
  const std::vector<testing::PfCall> expected = {
      testing::loadCall("a/1", "rules\n"), testing::loadCall("a/1", "rules\n"), testing::enableCall(),
      testing::enableCall(),                testing::flushCall("a/1"),           testing::releaseCall("99"),
      testing::flushCall("a/1"),            testing::flushCall("a/1"),           testing::releaseCall("97"),
      testing::flushCall("a/1"),
  };
  EXPECT_EQ(world.pfCalls, expected);
}

// The reference an owner holds after a step: the recorded one while the tool holds
// it, a fresh one when it does not (as after a reboot), the recorded one when the
// tool cannot say; and a failure, never a token, when a fresh one was needed and
// the tool gave none.
TEST(PfControl, HeldOrFreshNeverAnswersAReferenceTheToolDidNotGive) {
  using Held = base::Expected<std::string, std::string>;
  const Held notEnabled = base::Unexpected(std::string("pf did not enable the rules: vek-pfctl: no reference taken: full"));
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    std::vector<std::string> held;
    bool listable;
    bool enables;
    Held expected;
  };
  const std::vector<Case> cases = {
      {"none recorded", std::nullopt, {}, true, true, Held("4242")},
      {"none recorded, none given", std::nullopt, {}, true, false, notEnabled},
      {"recorded and held", "11", {"11"}, true, true, Held("11")},
      {"recorded, of another boot", "11", {}, true, true, Held("4242")},
      {"recorded, of another boot, none given", "11", {}, true, false, notEnabled},
      {"the tool cannot say", "11", {}, false, true, Held("11")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkWorld world;
    world.heldTokens = c.held;
    world.referencesStatus = c.listable ? 0 : 1;
    if (!c.enables) world.enableOutput = "vek-pfctl: no reference taken: full";
    EXPECT_EQ(PfControl::heldOrFresh(testing::networkEnvironment(world), c.recorded), c.expected);
  }
}

}  // namespace
}  // namespace vek::contain
