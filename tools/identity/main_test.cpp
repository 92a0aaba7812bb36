// The tool as a script drives it: one answer line per command line on standard
// output, through a whole curation session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/temp_folder.h"
#include "ear/identity/identity_json.h"
#include "ear/identity/identity_snapshot.h"
#include "tools/testing/tool_run.h"

namespace vek::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto noon = std::chrono::sys_days{std::chrono::year(2024) / 5 / 1} + 12h;

// The tool reading its commands from `script`.
testing::ToolRun runTool(const fs::path& script) { return testing::runTool(VEK_IDENTITY_TOOL, {}, script); }

ear::DeviceID idNumber(std::uint8_t n) {
  base::UUID uuid;
  uuid.bytes[6] = 0x40;
  uuid.bytes[8] = 0x80;
  uuid.bytes[15] = n;
  return ear::DeviceID(uuid);
}


TEST(IdentityTool, RunsACurationSessionFromAScript) {
  base::testing::TempFolder folder{"vek-identity-tool"};
  ASSERT_FALSE(folder.path().empty());
  // Three known devices with fixed ids, so that the script can name them.
  const ear::DeviceID a = idNumber(1), b = idNumber(2), c = idNumber(3);
  ear::DeviceIdentity deviceA(a, noon);
  deviceA.macs = {{ear::MAC(0x001A2B000001), ear::MACRole::nic}};
  deviceA.tokens = {*ear::HardwareToken::make("Vendor", "X1", "A")};
  ear::DeviceIdentity deviceB(b, noon);
  deviceB.macs = {{ear::MAC(0x001A2B000002), ear::MACRole::nic}};
  ear::DeviceIdentity deviceC(c, noon);
  deviceC.macs = {{ear::MAC(0x001A2B000003), ear::MACRole::nic}};
  deviceC.trust = ear::TrustState::approved;
  const ear::IPKey keyOfB{ear::SegmentID{0}, ear::IPAddress::v4(0x0A000002)};
  std::ofstream(folder.path() / "start.json")
      << ear::snapshotFileText({1, {deviceA, deviceB, deviceC}, {}, {{keyOfB, b}}});

  const std::string dir = folder.path().string();
  const std::string at = R"("at":"2024-05-01T13:00:00Z")";
  const std::string idA = '"' + a.string() + '"', idB = '"' + b.string() + '"', idC = '"' + c.string() + '"';
  // Each command with the answer expected; "*" stands for answers checked below.
  const std::vector<std::pair<std::string, std::string>> script = {
      {R"({"op":"load","path":")" + dir + R"(/start.json"})", R"({"ok":true})"},
      {R"({"op":"count"})", R"({"count":3})"},
      {R"({"op":"resolve","mac":"00-1A-2B-00-00-01",)" + at + "}", "{\"id\":" + idA + "}"},
      {R"({"op":"resolve","token":{"vendor":" vendor ","product":"x1","serial":"a\n"},"mac":"001a2b000002",)" + at +
           "}",
       "{\"id\":" + idA + "}"},
      {R"({"op":"resolve","ip":"10.0.0.2","mac":"02:00:00:00:00:09",)" + at + "}", "{\"id\":" + idB + "}"},
      {R"({"op":"resolve","ip":"10.0.0.2","segment":1,)" + at + "}", "*"},
      {"\xff\xfe not a command", R"({"error":"not a command: not valid JSON"})"},
      {R"({"op":"setKind","id":)" + idA + R"(,"kind":"itHost"})", R"({"ok":true})"},
      {R"({"op":"setTrust","id":"00000000-0000-4000-8000-000000000009","trust":"approved"})", R"({"ok":false})"},
      {R"({"op":"merge","from":)" + idA + R"(,"into":)" + idC + "}", R"({"ok":false})"},
      {R"({"op":"merge","from":)" + idA + R"(,"into":)" + idB + "}", R"({"ok":true})"},
      {R"({"op":"redirect","id":)" + idA + "}", "{\"id\":" + idB + "}"},
      {R"({"op":"redirect","id":)" + idB + "}", R"({"id":null})"},
      {R"({"op":"device","id":)" + idA + "}", "*"},
      {R"({"op":"setRole","id":)" + idA + R"(,"mac":"00:1a:2b:00:00:01","role":"sharedGateway"})", R"({"ok":true})"},
      {R"({"op":"split","id":)" + idB + R"(,"mac":"00:1a:2b:00:00:02","at":"2024-05-01T14:00:00Z"})", "*"},
      {R"({"op":"split","id":)" + idB + R"(,"mac":"00:1a:2b:00:00:02"})", R"({"id":null})"},
      {R"({"op":"count"})", R"({"count":4})"},
      {R"({"op":"persist","path":")" + dir + R"(/saved.json"})", R"({"ok":true})"},
      {R"({"op":"persist","path":")" + dir + R"(/absent/saved.json"})",
       base::writeJSON({{"error", "cannot create a temporary file in " + dir + "/absent: No such file or directory"}})},
      {R"({"op":"load","path":")" + dir + R"(/absent.json"})", "*"},
      {R"({"op":"snapshot"})", "*"},
      {R"({"op":"load","path":")" + dir + R"(/saved.json"})", R"({"ok":true})"},
      {R"({"op":"count"})", R"({"count":4})"},
  };
  {
    std::ofstream lines(folder.path() / "script");
    for (const auto& [command, answer] : script) lines << command << '\n';
  }

  const testing::ToolRun run = runTool(folder.path() / "script");
  const std::vector<std::string> lines = run.lines();
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(lines.size(), script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    SCOPED_TRACE(script[i].first);
    if (script[i].second != "*") {
      EXPECT_EQ(lines[i], script[i].second);
    }
  }

  // A new device at the same address on another segment.
  const auto fresh = base::parseJSON(lines[5]);
  ASSERT_TRUE(fresh);
  const auto freshID = base::parseUUID(fresh->at("id").get<std::string>());
  ASSERT_TRUE(freshID);
  EXPECT_NE(ear::DeviceID(*freshID), a);
  EXPECT_NE(ear::DeviceID(*freshID), b);

  // B after the merge: A's kind, its address after B's own, its token; one
  // recorded address and one merge on B's revision.
  ear::DeviceIdentity merged(b, noon);
  merged.kind = ear::DeviceKind::itHost;
  merged.macs = {{ear::MAC(0x001A2B000002), ear::MACRole::nic},
                 {ear::MAC(0x020000000009), ear::MACRole::ephemeral},
                 {ear::MAC(0x001A2B000001), ear::MACRole::nic}};
  merged.tokens = deviceA.tokens;
  merged.lastSeen = noon + 1h;
  merged.revision = 2;
  EXPECT_EQ(lines[13], base::writeJSON({{"device", ear::toJSON(merged)}}));

  const auto split = base::parseJSON(lines[15]);
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->at("id").is_string());
  EXPECT_NE(lines[20].find(R"({"error":"cannot open )"), std::string::npos) << lines[20];
  // A failed load kept the table, and the snapshot is the file just written.
  EXPECT_EQ(lines[21], base::testing::contents(folder.path() / "saved.json"));
}

TEST(IdentityTool, AnswersNothingToNoCommandsAndRefusesArguments) {
  base::testing::TempFolder folder{"vek-identity-tool"};
  const fs::path empty = folder.path() / "empty";
  std::ofstream(empty).flush();
  const testing::ToolRun run = runTool(empty);
  const std::vector<std::string> lines = run.lines();
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(lines.empty());

  FILE* pipe = ::popen((std::string(VEK_IDENTITY_TOOL) + " --bogus </dev/null 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  const int status = ::pclose(pipe);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
}

}  // namespace
}  // namespace vek::tools
