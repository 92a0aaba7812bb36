// The tool as a script drives it: one answer line per command line on standard
// output, through a whole curation session.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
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
#include "ear/testing/frames.h"
#include "tools/capture_file/testing/pcap_file.h"
#include "tools/testing/tool_run.h"

namespace vek::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixtures' time, 2024-05-01T12:00:00Z. The scripts' 13:00 commands fall one hour later, which
// is why the expected lastSeen is noon + 1h.
const auto noon = std::chrono::sys_days{std::chrono::year(2024) / 5 / 1} + 12h;

// The tool reading its commands from `script`.
testing::ToolRun runTool(const fs::path& script, const std::vector<std::string>& arguments = {}) {
  // VEK_IDENTITY_TOOL is a macro the build has to define; it names the program to run.
  return testing::runTool(VEK_IDENTITY_TOOL, arguments, script);
}

// A file of command lines.
fs::path writeScript(const fs::path& path, const std::vector<std::string>& commands) {
  // The stream closes when the function returns, so the script is complete on disk before the
  // caller starts the tool.
  std::ofstream lines(path);
  for (const auto& command : commands) lines << command << '\n';
  return path;
}

// Builds a fixed id that still has the form of a random UUID: 0x40 sets version 4 and 0x80 the
// standard variant. Only the last byte, n, tells one id from another.
ear::DeviceID idNumber(std::uint8_t n) {
  base::UUID uuid;
  uuid.bytes[6] = 0x40;
  uuid.bytes[8] = 0x80;
  uuid.bytes[15] = n;
  return ear::DeviceID(uuid);
}


// Feeds one script to one process and compares answer i with row i. Later rows depend on what
// earlier ones changed, so their order matters, and inserting a row shifts the fixed indexes into
// lines used further down.
TEST(IdentityTool, RunsACurationSessionFromAScript) {
  base::testing::TempFolder folder{"vek-identity-tool"};
  ASSERT_FALSE(folder.path().empty());
  // Three known devices with fixed ids, so that the script can name them.
  const ear::DeviceID a = idNumber(1), b = idNumber(2), c = idNumber(3);
  ear::DeviceIdentity deviceA(a, noon);
  deviceA.macs = {{ear::MAC(0x001A2B000001), ear::MACRole::nic}};
  // The script spells this token " vendor ", "x1" and "a\n", so the match has to ignore case and
  // surrounding blanks. It sends B's MAC along with it and still expects A: a token outweighs a
  // MAC.
  deviceA.tokens = {*ear::HardwareToken::make("Vendor", "X1", "A")};
  ear::DeviceIdentity deviceB(b, noon);
  deviceB.macs = {{ear::MAC(0x001A2B000002), ear::MACRole::nic}};
  ear::DeviceIdentity deviceC(c, noon);
  deviceC.macs = {{ear::MAC(0x001A2B000003), ear::MACRole::nic}};
  // C is the approved one, while A and B keep their default trust. The script expects the merge of
  // A into C to be refused and the merge of A into B to succeed.
  deviceC.trust = ear::TrustState::approved;
  const ear::IPKey keyOfB{ear::SegmentID{0}, ear::IPAddress::v4(0x0A000002)};
  std::ofstream(folder.path() / "start.json")
      << ear::snapshotFileText({1, {deviceA, deviceB, deviceC}, {}, {{keyOfB, b}}});

  const std::string dir = folder.path().string();
  const std::string at = R"("at":"2024-05-01T13:00:00Z")";
  // Quoted already, so that they can be pasted into commands and answers as JSON strings.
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
    // The enclosing block closes the stream, which flushes the script before the tool opens it.
    std::ofstream lines(folder.path() / "script");
    for (const auto& [command, answer] : script) lines << command << '\n';
  }

  const testing::ToolRun run = runTool(folder.path() / "script");
  const std::vector<std::string> lines = run.lines();
  EXPECT_EQ(run.status, 0);
  // Fatal on purpose: the checks below index into lines, and a missing or extra answer would pair
  // commands with the wrong answers.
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

  // The new id cannot be known in advance, so only its type is checked. The row after it repeats
  // the split and gets null, since B no longer holds that MAC.
  const auto split = base::parseJSON(lines[15]);
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->at("id").is_string());
  // Only the start of the error is compared, because the row's full text contains the temporary
  // folder's path.
  EXPECT_NE(lines[20].find(R"({"error":"cannot open )"), std::string::npos) << lines[20];
  // A failed load kept the table, and the snapshot is the file just written.
  EXPECT_EQ(lines[21], base::testing::contents(folder.path() / "saved.json"));
}

TEST(IdentityTool, AnswersNothingToNoCommandsAndRefusesArguments) {
  base::testing::TempFolder folder{"vek-identity-tool"};
  const fs::path empty = folder.path() / "empty";
  // Opening the stream is what creates the empty file; nothing is written to it.
  std::ofstream(empty).flush();
  const testing::ToolRun run = runTool(empty);
  const std::vector<std::string> lines = run.lines();
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(lines.empty());

  // Goes through the shell to get the exit status alone. Input comes from /dev/null so that the
  // tool cannot wait for commands, and the usage text on standard error is thrown away.
  FILE* pipe = ::popen((std::string(VEK_IDENTITY_TOOL) + " --bogus </dev/null 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not an exit code. A tool ended by a signal becomes -1 and so
  // cannot pass for the expected 2, the status for bad arguments.
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
}

TEST(IdentityTool, StartsFromASnapshotFileAndSavesTheTableWhenInputEnds) {
  base::testing::TempFolder folder{"vek-identity-tool"};
  const ear::DeviceID a = idNumber(1);
  ear::DeviceIdentity deviceA(a, noon);
  deviceA.macs = {{ear::MAC(0x001A2B000001), ear::MACRole::nic}};
  std::ofstream(folder.path() / "start.json") << ear::snapshotFileText({1, {deviceA}, {}, {}});

  // The first MAC belongs to the loaded device and the second is unknown, so the table grows from
  // one device to two. The snapshot comes last so that its answer describes the same state that is
  // saved.
  const fs::path script = writeScript(folder.path() / "script",
                                      {R"({"op":"count"})",
                                       R"({"op":"resolve","mac":"00:1a:2b:00:00:01","at":"2024-05-01T13:00:00Z"})",
                                       R"({"op":"resolve","mac":"00:1a:2b:00:00:02","at":"2024-05-01T13:00:00Z"})",
                                       R"({"op":"snapshot"})"});
  // Saving over the file it started from, as a script that keeps one table does.
  const std::string start = (folder.path() / "start.json").string();
  // --save stands before --load although loading happens first: the order of the arguments has no
  // effect. If the save ran first, the start file would be overwritten with an empty table.
  const testing::ToolRun run = runTool(script, {"--save", start, "--load", start});
  const std::vector<std::string> lines = run.lines();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0], R"({"count":1})");
  EXPECT_EQ(lines[1], "{\"id\":\"" + a.string() + "\"}");
  // Nothing changes the table after the snapshot command, so the saved file has to match its
  // answer byte for byte.
  EXPECT_EQ(base::testing::contents(start), lines[3]);
  const auto saved = ear::parseSnapshotFile(lines[3]);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->identities.size(), 2U);
}

TEST(IdentityTool, AFileThatCannotBeLoadedEndsTheRunBeforeAnyCommand) {
  base::testing::TempFolder folder{"vek-identity-tool"};
  const fs::path dir = folder.path();
  std::ofstream(dir / "text.json") << "identities";
  std::ofstream(dir / "empty.json") << "{}";
  std::ofstream(dir / "wrong.json") << R"({"identities":7,"ipBindings":[],"redirects":[],"version":1})";
  // The files fail at successive stages: opening, JSON syntax, a required member, and the type of
  // a member. The last reason also names the place in the document where the fault lies.
  const struct Case {
    std::string file;
    std::string reason;
  } cases[] = {
      {"absent.json", "cannot open " + (dir / "absent.json").string() + ": No such file or directory"},
      {"text.json", (dir / "text.json").string() + " is not an identity snapshot: not valid JSON"},
      {"empty.json", (dir / "empty.json").string() + " is not an identity snapshot: no member \"version\""},
      {"wrong.json",
       (dir / "wrong.json").string() + " is not an identity snapshot at identities: expected an array, found a number"},
  };
  // The count command would print an answer if the run got as far as the commands, so an empty
  // output shows that it did not.
  const fs::path script = writeScript(dir / "script", {R"({"op":"count"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const testing::ToolRun run = runTool(script, {"--load", (dir / c.file).string(), "--save", (dir / "out").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vek-ear-identity: " + c.reason + "\n");
    // A failed load must not reach the save either, which would otherwise leave an empty table in
    // place of a real one.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST(IdentityTool, AFailedSaveComesAfterTheAnswersAndLeavesWhatWasThere) {
  base::testing::TempFolder folder{"vek-identity-tool"};
  const fs::path dir = folder.path();
  // A rename cannot replace a folder that has something in it.
  fs::create_directory(dir / "taken");
  std::ofstream(dir / "taken" / "inside") << "kept";
  const fs::path script = writeScript(dir / "script", {R"({"op":"count"})"});

  // The two targets fail at different steps. The temporary file for "taken" can be made but not
  // renamed over a filled folder; for "absent" there is no folder to make it in.
  for (const fs::path& target : {dir / "taken", dir / "absent" / "saved.json"}) {
    SCOPED_TRACE(target);
    const testing::ToolRun run = runTool(script, {"--save", target.string()});
    EXPECT_EQ(run.status, 1);
    // The answer is still printed, because saving starts only after the input has ended.
    EXPECT_EQ(run.out, "{\"count\":0}\n");
    EXPECT_TRUE(run.err.starts_with("vek-ear-identity: cannot ")) << run.err;
    // The reason names the target itself when the rename fails, but the missing folder when the
    // temporary file cannot be created. The parent path tells the two cases apart.
    EXPECT_NE(run.err.find(target.parent_path() == dir ? target.string() : (dir / "absent").string()),
              std::string::npos)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_EQ(base::testing::contents(dir / "taken" / "inside"), "kept");
  // The listing would also show a temporary file left behind by the failed rename, or an "absent"
  // folder created along the way.
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"script", "taken"}));
}

// A capture of a small plant network: a known PLC's ARP and traffic, an HMI on
// VLAN 20 at the PLC's IPv4 address, a laptop with a randomised address on IPv6,
// and frames that name nobody.
std::vector<testing::PcapRecord> plantCapture() {
  using ear::testing::Frame;
  // The laptop's first byte, 0x02, has the locally administered bit set, as randomised addresses
  // do. The other two have it clear, so they are expected as nic and the laptop as ephemeral.
  constexpr std::uint64_t plc = 0x001A2B000001, hmi = 0x001A2B000002, laptop = 0x02AB00000003;
  // Mostly a destination here. It sends one frame, which is neither ARP nor IP, so it must not
  // become a device.
  constexpr std::uint64_t gateway = 0x001A2B0000FE;
  const std::int64_t start = 1714568400;  // 2024-05-01T13:00:00Z
  // Each record is seconds, microseconds and frame bytes. The fractions 250000 and 999999 are
  // there to show how times are stored. The last frame has 13 bytes, one short of an Ethernet
  // header.
  return {
      {start, 250000,
       Frame()
           .ethernet(ear::testing::macBroadcast, plc, 0x0806)
           .arp({.senderMAC = plc, .senderIP = 0x0A000001})
           .bytes()},
      {start + 1, 0, Frame().ethernet(gateway, plc, 0x0800).ipv4({.src = 0x0A000001}).tcp().bytes()},
      {start + 2, 0,
       Frame().ethernet(gateway, hmi, 0x8100).vlan(20, 0x0800).ipv4({.proto = 17, .src = 0x0A000001}).udp().bytes()},
      {start + 3, 999999,
       Frame()
           .ethernet(gateway, laptop, 0x86DD)
           .ipv6({.nextHeader = 17, .srcHi = 0xFE80'0000'0000'0000, .srcLo = 3})
           .udp()
           .bytes()},
      {start + 4, 0, Frame().ethernet(0x0180C200000E, gateway, 0x88CC).payload(40).bytes()},
      {start + 5, 0, ear::testing::Bytes(13, 0)},
  };
}

TEST(IdentityTool, ObservesTheSendersOfACaptureBetweenLoadAndCommands) {
  base::testing::TempFolder folder{"vek-identity-tool"};
  const fs::path dir = folder.path();
  const auto capture = plantCapture();
  ASSERT_TRUE(testing::writePcap(dir / "plant.pcap", DLT_EN10MB, capture));
  // The PLC is known already; the capture must find it again, not make a new one.
  const ear::DeviceID plc = idNumber(1);
  ear::DeviceIdentity knownPLC(plc, noon);
  knownPLC.macs = {{ear::MAC(0x001A2B000001), ear::MACRole::nic}};
  knownPLC.kind = ear::DeviceKind::plc;
  std::ofstream(dir / "start.json") << ear::snapshotFileText({1, {knownPLC}, {}, {}});

  // Thirteen hours before the first frame, so a lastSeen that followed the commands instead of the
  // capture would be noticed.
  const std::string early = R"("at":"2024-05-01T00:00:00Z")";
  const fs::path script = writeScript(
      dir / "script", {R"({"op":"count"})", R"({"op":"resolve","ip":"10.0.0.1","segment":20,)" + early + "}",
                       R"({"op":"resolve","mac":"00:1a:2b:00:00:02",)" + early + "}",
                       R"({"op":"resolve","ip":"fe80::3",)" + early + "}",
                       R"({"op":"resolve","ip":"10.0.0.1",)" + early + "}"});
  // Given out of order: the tool still loads first, then reads the capture.
  const testing::ToolRun run =
      runTool(script, {"--from-capture", (dir / "plant.pcap").string(), "--load", (dir / "start.json").string(),
                       "--save", (dir / "saved.json").string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = run.lines();
  ASSERT_EQ(lines.size(), 5U);
  // One loaded PLC plus the HMI and the laptop make 3. The gateway's frame and the short one add
  // nothing.
  EXPECT_EQ(lines[0], R"({"count":3})");
  EXPECT_EQ(lines[1], lines[2]) << "the HMI is found by its IPv4 address on VLAN 20";
  EXPECT_EQ(lines[4], "{\"id\":\"" + plc.string() + "\"}") << "the PLC is found by its IPv4 address on no VLAN";

  const auto saved = ear::parseSnapshotFile(base::testing::contents(dir / "saved.json"));
  ASSERT_TRUE(saved);
  // Still three after four resolves, so each of them, the one for fe80::3 included, found a device
  // that was already there.
  ASSERT_EQ(saved->identities.size(), 3U);
  // Returns a pointer into saved, valid as long as saved is left alone, or nullptr when no device
  // has the MAC. Callers assert on it before use.
  const auto withMAC = [&](std::uint64_t mac) -> const ear::DeviceIdentity* {
    for (const auto& identity : saved->identities) {
      for (const auto& binding : identity.macs) {
        if (binding.mac.raw == mac) return &identity;
      }
    }
    return nullptr;
  };
  const auto at = [](std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  };
  const std::int64_t start = capture[0].seconds;
  // Seen in the capture at its first two frames' times; the commands' earlier
  // time then moved only firstSeen, and nothing new was recorded.
  const ear::DeviceIdentity* foundPLC = withMAC(0x001A2B000001);
  ASSERT_NE(foundPLC, nullptr);
  EXPECT_EQ(foundPLC->id, plc);
  EXPECT_EQ(foundPLC->kind, ear::DeviceKind::plc);
  // The PLC sends the first two frames, so the second one, at start + 1, sets the time.
  EXPECT_EQ(foundPLC->lastSeen, at(start + 1));
  EXPECT_EQ(foundPLC->revision, 0U);
  const ear::DeviceIdentity* hmi = withMAC(0x001A2B000002);
  ASSERT_NE(hmi, nullptr);
  EXPECT_EQ(hmi->macs, (std::vector<ear::MACBinding>{{ear::MAC(0x001A2B000002), ear::MACRole::nic}}));
  EXPECT_EQ(hmi->lastSeen, at(start + 2));
  const ear::DeviceIdentity* laptop = withMAC(0x02AB00000003);
  ASSERT_NE(laptop, nullptr);
  EXPECT_EQ(laptop->macs, (std::vector<ear::MACBinding>{{ear::MAC(0x02AB00000003), ear::MACRole::ephemeral}}));
  // The frame's time is start + 3.999999 seconds. Cutting the fraction gives start + 3, where
  // rounding would give start + 4.
  EXPECT_EQ(laptop->lastSeen, at(start + 3)) << "the capture time, with its fraction dropped in the file";

  // Each sender's address on its own segment, the HMI's apart from the PLC's.
  const std::vector<ear::IdentitySnapshot::IPBinding> expected = {
      {{ear::SegmentID{0}, ear::IPAddress::v4(0x0A000001)}, plc},
      {{ear::SegmentID{20}, ear::IPAddress::v4(0x0A000001)}, hmi->id},
      {{ear::SegmentID{0}, ear::IPAddress::v6({0xFE80'0000'0000'0000, 3})}, laptop->id},
  };
  // Equal sizes together with each expected binding being found mean that there are no extra ones,
  // whatever order the file lists them in.
  EXPECT_EQ(saved->ipBindings.size(), expected.size());
  for (const auto& binding : expected) {
    EXPECT_NE(std::find(saved->ipBindings.begin(), saved->ipBindings.end(), binding), saved->ipBindings.end())
        << binding.key.segment.raw << " " << binding.id.string();
  }
}

TEST(IdentityTool, ACaptureThatCannotBeReadEndsTheRunBeforeAnyCommand) {
  base::testing::TempFolder folder{"vek-identity-tool"};
  const fs::path dir = folder.path();
  // A well-formed capture whose packets have no Ethernet header, so it is the link type that has
  // to be refused and not the file format.
  ASSERT_TRUE(testing::writePcap(dir / "raw-ip.pcap", DLT_RAW,
                                 std::vector<testing::PcapRecord>{{1714568400, 0, ear::testing::Bytes(40, 0x45)}}));
  std::ofstream(dir / "text.pcap") << "not a capture\n";
  const fs::path script = writeScript(dir / "script", {R"({"op":"count"})"});
  // Covers a file that is missing, one with the wrong link type and one that is no capture. The
  // wording after the path is left open; the test fixes only the prefix and that the reason takes
  // one line.
  for (const std::string name : {"absent.pcap", "raw-ip.pcap", "text.pcap"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    const testing::ToolRun run = runTool(script, {"--from-capture", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("vek-ear-identity: " + path + ": ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
}  // namespace vek::tools
