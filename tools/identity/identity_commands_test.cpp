/*
 * Checks the command language in-process, by handing literal JSON lines to IdentityCommands and
 * comparing the answers. Faulty lines all go to one table, whose device count is read at the end
 * to show that none of them left a trace. The resolve test builds up state instead: its first line
 * creates a device, and the later lines are judged by whether they come back to that device's id.
 * The helpers turn an unexpected answer into ordinary text, so a mismatch shows up as a failed
 * comparison.
 */
#include "tools/identity/identity_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::tools {
namespace {

// The "error" text of an answer, or what the answer was instead.
std::string errorOf(const std::string& answer) {
  // The fallback texts carry the whole answer. A command that wrongly succeeds then fails the
  // comparison and shows what it returned.
  const auto document = base::parseJSON(answer);
  if (!document || !document->is_object() || !document->contains("error")) return "no error: " + answer;
  const auto text = base::readString(document->at("error"));
  return text ? *text : "no error text: " + answer;
}

TEST(IdentityCommands, ALineThatIsNotACommandIsAnsweredWithItsFaultAndChangesNothing) {
  const std::string at = R"("at":"2024-05-01T12:00:00Z")";
  const std::string id = R"("6BA7B810-9DAD-41D1-80B4-00C04FD430C8")";
  // Cases run from text that is not JSON, through a missing or unknown op, to faults in single
  // members. Two lie just past a limit: segment 65536 where 65535 is the last, and 256 as an IPv4
  // octet where 255 is. "Approved" shows that names are matched by case, and token.serial that a
  // nested fault is reported with its path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not a command: not valid JSON"},
      {"resolve", "not a command: not valid JSON"},
      {"{\"op\":\"count\"} {}", "not a command: not valid JSON"},
      {"[\"count\"]", "not a command: a command is a JSON object"},
      {"{}", "no member \"op\""},
      {R"({"op":3})", "op: expected a string, found a number"},
      {R"({"op":"forget"})", "unknown op \"forget\""},
      {R"({"op":"resolve","mac":"00:1a:2b:3c:4d:5e"})", "no member \"at\""},
      {R"({"op":"resolve","at":"2024-05-01 12:00:00"})",
       "at: \"2024-05-01 12:00:00\" is not a UTC date-time like 2024-05-01T12:00:00Z"},
      {R"({"op":"resolve","mac":"00:1a:2b",)" + at + "}", "mac: \"00:1a:2b\" is not a hardware address"},
      {R"({"op":"resolve","ip":"10.0.0.256",)" + at + "}",
       "ip: \"10.0.0.256\" is neither a dotted IPv4 nor an IPv6 address"},
      {R"({"op":"resolve","ip":"10.0.0.1","segment":65536,)" + at + "}", "segment: 65536 is outside 0...65535"},
      {R"({"op":"resolve","token":{"vendor":"V"},)" + at + "}", "token: no member \"serial\""},
      {R"({"op":"resolve","token":{"serial":7},)" + at + "}", "token.serial: expected a string, found a number"},
      {R"({"op":"setTrust","id":"6BA7B810","trust":"approved"})",
       "id: \"6BA7B810\" is not a device id (a UUID)"},
      {R"({"op":"setTrust","id":)" + id + R"(,"trust":"Approved"})",
       "trust: \"Approved\" is not one of learned, approved, quarantined"},
      {R"({"op":"setKind","id":)" + id + R"(,"kind":"robot"})",
       "kind: \"robot\" is not one of unknown, plc, rtu, ied, hmi, itHost, ephemeralClient"},
      {R"({"op":"setRole","id":)" + id + R"(,"mac":"00:1a:2b:3c:4d:5e","role":1})",
       "role: expected a string, found a number"},
      {R"({"op":"merge","from":)" + id + "}", "no member \"into\""},
      {R"({"op":"split","mac":"00:1a:2b:3c:4d:5e"})", "no member \"id\""},
      {R"({"op":"persist"})", "no member \"path\""},
      {R"({"op":"load","path":"/nonexistent/identities.json"})",
       "cannot open /nonexistent/identities.json: No such file or directory"},
      {R"({"op":"persist","path":"/nonexistent/identities.json"})",
       "cannot create a temporary file in /nonexistent: No such file or directory"},
  };
  // One instance serves all cases, so the count of 0 after the loop covers the resolve lines as
  // well as the failed load.
  IdentityCommands commands;
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(errorOf(commands.answer(line)), error);
  }
  EXPECT_EQ(commands.answer(R"({"op":"count"})"), R"({"count":0})");
}

TEST(IdentityCommands, ResolvesWithEveryKeyFormAndLeavesOutBlankTokens) {
  IdentityCommands commands;
  // Gives "none" when the answer has no string id, which covers both an error and a null id. The
  // ASSERT_NE on the first id keeps two failures from passing as equal.
  const auto idOf = [&](const std::string& line) {
    const auto answer = base::parseJSON(commands.answer(line));
    return answer && answer->contains("id") && answer->at("id").is_string() ? answer->at("id").get<std::string>()
                                                                          : std::string("none");
  };
  const std::string first = idOf(R"({"op":"resolve","ip":"fe80::1","segment":2,"at":"2024-05-01T12:00:00Z"})");
  ASSERT_NE(first, "none");
  // The address is compared by value: FE80:0::1 and fe80::1 are the same 128 bits. A null mac
  // counts as a mac left out.
  EXPECT_EQ(idOf(R"({"op":"resolve","ip":"FE80:0::1","segment":2,"mac":null,"at":"2024-05-01T12:00:00Z"})"), first);
  EXPECT_NE(idOf(R"({"op":"resolve","ip":"fe80::1","at":"2024-05-01T12:00:00Z"})"), first);

  // A blank serial is no token, so the observation is found by its IP key.
  EXPECT_EQ(idOf(R"({"op":"resolve","ip":"fe80::1","segment":2,"token":{"serial":"  "},"at":"2024-05-01T12:00:00Z"})"),
            first);
  // Reads the device back to show that the blank serial was not stored as a token either.
  const auto device = base::parseJSON(commands.answer(R"({"op":"device","id":")" + first + R"("})"));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->at("device").at("tokens"), base::JSON::array());
}

}  // namespace
}  // namespace vek::tools
