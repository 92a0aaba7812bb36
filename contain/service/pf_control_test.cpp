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
    EXPECT_EQ(PfControl::token(output), token);
  }
}

TEST(PfControl, RefusalQuotesTheFirst160Characters) {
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
  EXPECT_EQ(PfControl::enable(env), "4242");
  world.enableOutput = "pf already enabled";
  EXPECT_EQ(PfControl::enable(env), std::nullopt);

  std::optional<std::string> token = "99";
  EXPECT_EQ(PfControl::giveUp(env, "a/1", token), std::nullopt);
  EXPECT_EQ(token, std::nullopt);
  std::optional<std::string> none;
  EXPECT_EQ(PfControl::giveUp(env, "a/1", none), std::nullopt);
  // Rules the tool could not remove are never given up: the reference stays.
  world.flushStatus = 1;
  world.flushOutput = "vek-pfctl: anchor not flushed: Error: no";
  token = "98";
  EXPECT_EQ(PfControl::giveUp(env, "a/1", token), "pf did not remove the rules: vek-pfctl: anchor not flushed: Error: no");
  EXPECT_EQ(token, "98");
  const std::vector<testing::PfCall> expected = {
      testing::loadCall("a/1", "rules\n"), testing::loadCall("a/1", "rules\n"), testing::enableCall(),
      testing::enableCall(),                testing::flushCall("a/1"),           testing::releaseCall("99"),
      testing::flushCall("a/1"),            testing::flushCall("a/1"),
  };
  EXPECT_EQ(world.pfCalls, expected);
}

}  // namespace
}  // namespace vek::contain
