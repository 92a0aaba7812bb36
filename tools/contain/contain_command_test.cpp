/*
 * Checks the command-line translation in both directions without a helper or a channel. The first
 * two tests run argument lists through parseOptions and request by way of requestOf, one expecting
 * messages and the other refusals. The last feeds made-up answers to render and compares the text
 * and exit status. The accepted messages are also held against the interface the helper's service
 * declares, so the two sides cannot drift apart unnoticed in the cases listed.
 */
#include "tools/contain/contain_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contain/service/contain_kill_service.h"
#include "contain/terminate/contain_decision.h"

namespace vek::tools::ContainCommand {
namespace {

namespace Kill = contain::VEKContainKillService;
using channel::Value;

// A parse failure is recorded but does not end the test; the empty Refusal returned then fails the
// caller's own check instead of dereferencing an empty optional.
Request requestOf(const std::vector<std::string>& args) {
  const auto options = parseOptions(args);
  EXPECT_TRUE(options);
  return options ? request(*options) : Refusal{};
}

TEST(ContainCommand, EachCommandAsksItsMessageWithTypedArguments) {
  // The arguments are spelled with exact integer types because comparing Values also compares
  // which alternative they hold: an int64 42 would not equal the int32 pid.
  struct Case {
    std::vector<std::string> args;
    std::string_view selector;
    std::vector<Value> arguments;
  };
  const std::vector<Case> cases = {
      {{"version"}, Kill::protocolVersion, {}},
      {{"close-listener", "10.0.0.5", "8080", "--pid", "42", "--path", "/opt/x", "--start", "1700000000.12"},
       Kill::closeListener,
       {std::string("10.0.0.5"), std::int64_t{8080}, std::int32_t{42}, std::string("/opt/x"), std::int64_t{1700000000},
        std::int32_t{12}}},
      {{"witness", "L", "7", "--retire"}, Kill::witnessCommit, {std::string("L"), std::uint64_t{7}, true}},
      {{"witness-chain", "L", "8", "R", "P"}, Kill::witnessCommitChain,
       {std::string("L"), std::uint64_t{8}, std::string("R"), std::string("P")}},
      {{"--runtime-dir", "/run/x", "isolate", "10.0.0.2,10.0.0.3", "30"}, Kill::isolateHost,
       {std::string("10.0.0.2,10.0.0.3"), std::int64_t{30}}},
      {{"release-host"}, Kill::releaseHost, {}},
      {{"quarantine", "10.0.0.9", "02:00:5e:10:00:66", "2"}, Kill::quarantine,
       {std::string("10.0.0.9"), std::string("02:00:5e:10:00:66"), std::int64_t{2}}},
      {{"release-quarantine", "10.0.0.9", "02:00:5e:10:00:66"}, Kill::releaseQuarantine,
       {std::string("10.0.0.9"), std::string("02:00:5e:10:00:66")}},
      {{"quarantine-sync"}, Kill::quarantineSync, {}},
  };
  const auto interface = Kill::interface();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto asked = requestOf(c.args);
    const auto* message = std::get_if<Ask>(&asked);
    // ASSERT rather than EXPECT, since the lines below dereference the pointer.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->selector, c.selector);
    EXPECT_EQ(message->arguments, c.arguments);
    // Looks the selector up in the service's interface, so a message it does not declare, or
    // declares with other argument types, fails here even if the table above agrees with request.
    const auto* method = interface.method(message->selector);
    ASSERT_NE(method, nullptr);
    EXPECT_TRUE(channel::conforms(message->arguments, method->arguments));
  }
  // Without --pid, --path and --start the same command asks for a lookup, so it is checked apart
  // from the table of messages.
  const auto find = requestOf({"close-listener", "10.0.0.5", "8080"});
  ASSERT_TRUE(std::holds_alternative<FindListener>(find));
  EXPECT_EQ(std::get<FindListener>(find).port, 8080);
  EXPECT_TRUE(std::holds_alternative<Print>(requestOf({"router-text", "10.0.0.9", "02:00:5e:10:00:66"})));
}

TEST(ContainCommand, BadArgumentsAreRefusedWithTheUsage) {
  const std::string line = std::string(usage) + "\n";
  // Full texts are compared, which pins down which mistakes get a reason and which get the usage
  // line alone: "80x" as a port is named, while "-1" as a generation is not.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, line},
      {{"close"}, line},
      {{"version", "extra"}, line},
      {{"close-listener", "10.0.0.5", "80x"}, "vek-contain: port 80x is not a number\n" + line},
      {{"close-listener", "10.0.0.5", "80", "--pid", "42"},
       "vek-contain: --pid N, --path P and --start SEC.USEC go together\n" + line},
      {{"witness", "L", "-1"}, line},
      {{"isolate", "10.0.0.2", "ten"}, "vek-contain: minutes ten is not a number\n" + line},
      {{"quarantine", "10.0.0.9", "m", "2h"}, "vek-contain: hours 2h is not a number\n" + line},
  };
  for (const auto& [args, text] : cases) {
    // The first case has no arguments, so args[0] cannot label it.
    SCOPED_TRACE(args.empty() ? "nothing" : args[0]);
    const auto asked = requestOf(args);
    ASSERT_TRUE(std::holds_alternative<Refusal>(asked));
    EXPECT_EQ(std::get<Refusal>(asked).text, text);
  }
  // These fail in parseOptions itself, so they cannot go through requestOf, which expects parsing
  // to succeed. They are an option without its value, one given twice and an unknown one.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--pid"}, {"--pid", "1", "--pid", "2"}, {"--bogus"}}) {
    EXPECT_EQ(parseOptions(args), std::nullopt);
  }
}

TEST(ContainCommand, AnswersPrintAndExitByWhatTheyMean) {
  // render receives the result as a raw 64-bit code, so the enumerators are converted as they
  // would arrive in an answer.
  const auto killed = static_cast<std::int64_t>(contain::VEKContainResult::killed);
  const auto error = static_cast<std::int64_t>(contain::VEKContainResult::error);
  struct Case {
    std::string command;
    std::vector<Value> values;
    Rendered rendered;
  };
  // isolate and quarantine stand for the commands that answer with a flag and a text, one for each
  // value of the flag.
  const std::vector<Case> cases = {
      {"version", {std::int64_t{5}}, {"5\n", exitDone}},
      {"quarantine-sync", {std::string("{}")}, {"{}\n", exitDone}},
      {"close-listener", {killed, std::string("sent SIGTERM")}, {"killed: sent SIGTERM\n", exitDone}},
      {"close-listener", {error, std::string("service gone")}, {"error: service gone\n", exitRefused}},
      {"isolate", {true, std::string("isolated")}, {"ok: isolated\n", exitDone}},
      {"quarantine", {false, std::string("not a MAC address")}, {"failed: not a MAC address\n", exitRefused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto rendered = render(c.command, c.values);
    // Compared field by field because Rendered has no equality operator.
    EXPECT_EQ(rendered.text, c.rendered.text);
    EXPECT_EQ(rendered.exitStatus, c.rendered.exitStatus);
  }
}

}  // namespace
}  // namespace vek::tools::ContainCommand
