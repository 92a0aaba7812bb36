// vek-ear-monitor as a person runs it, against a stand-in helper served from this
// test process: the helper's installation on a system root of the test's own, the
// relay's answers and ends, the frames it delivers, and the ticks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/service_manager/testing/helper_units.h"
#include "base/json.h"
#include "base/signing/build_signing.h"
#include "base/testing/temp_folder.h"
#include "channel/listener.h"
#include "channel/testing/fake_verifier.h"
#include "platform/linux/processes/testing/registry_verifier.h"
#include "ear/relay/relay_contract.h"
#include "ear/relay/relay_interfaces.h"
#include "ear/testing/fake_relay_helper.h"
#include "ear/testing/frames.h"
#include "platform/linux/processes/testing/hardened_copies.h"
#include "platform/linux/network/testing/private_network.h"
#include "tools/flow_export/testing/ipfix_receiver.h"
#include "tools/testing/tool_run.h"

namespace vek::tools {
namespace {

namespace fs = std::filesystem;
using ear::testing::Bytes;
using ear::testing::FakeRelayHelper;
using ear::testing::Frame;
using ear::testing::macA;
using ear::testing::macB;
using ear::testing::macBroadcast;

// File names the --register test looks for under etc/systemd/system once the tool has installed
// the helper.
const std::vector<std::string> units = {"com.vek.ear.helper.socket", "com.vek.ear.helper.service"};

// Matches a whole line, not a part of one. The tick test relies on this: its plain counter line is
// also the beginning of the STALLED line, and a substring search would let the second stand in for
// the first.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives each test a temporary folder with a runtime directory, a registry and a system root, and
// registers this very process as the helper. Nothing is installed and nothing listens until a test
// calls installHelper() and listen(), so a test can leave out either one to get the failure it
// wants.
class MonitorToolTest : public ::testing::Test {
 protected:
  // Can run more than once in a test: existing folders are accepted and the registry is written
  // afresh. AHelperThatCannotServeEndsTheRunWithOneLine calls it again to bring back the
  // registration it took away.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the runtime folder and the registry must be root's: run the tests as root";
    // The chmod after each create sets the mode whatever the umask of the test run is.
    for (const char* folder : {"run", "etc", "root"}) {
      fs::create_directories(folder_.path() / folder);
      ::chmod((folder_.path() / folder).c_str(), 0755);
    }
    // This test process is the helper the monitor talks to.
    const std::vector<platform::testing::Registered> helper = {{fs::read_symlink("/proc/self/exe"),
                                                               std::string(ear::VEKEarHelperContract::machServiceName),
                                                               std::string(base::BuildSigning::teamID)}};
    registerPrograms(helper);
  }
  // listener_ is null in a test that never listened and in one skipped by SetUp, for which
  // TearDown still runs.
  void TearDown() override {
    if (listener_) listener_->invalidate();
  }

  // Replaces the whole registry, so an empty list leaves no program registered. The stream is a
  // temporary that closes at the end of its statement, which puts the listing on disk before the
  // chmod and before any monitor starts.
  void registerPrograms(const std::vector<platform::testing::Registered>& programs) const {
    std::ofstream(registry()) << platform::testing::registryListing(programs);
    ::chmod(registry().c_str(), 0644);
  }
  fs::path registry() const { return folder_.path() / "etc" / "code-identity.json"; }
  fs::path systemRoot() const { return folder_.path() / "root"; }

  // The helper's units shipped, installed, approved: as far as told.
  void installHelper(bool ship = true, bool install = true, bool enable = true) const {
    const auto placed = platform::testing::placeHelperUnits(systemRoot(), fs::path(VEK_SOURCE_DIR) / "packaging" / "systemd",
                                                            {.ship = ship, .install = install, .enable = enable});
    // A failed ASSERT returns from this function only and needs it to return void; the calling
    // test goes on.
    ASSERT_TRUE(placed) << placed.error();
  }

  // The listener checks its callers with a fake verifier, while the monitor checks this process
  // through the registry, so only the registry decides whether the helper is accepted. The
  // delegate is set before resume(), so the first connection already finds it.
  void listen() {
    auto made = channel::Listener::withServiceName(
        std::string(ear::VEKEarHelperContract::machServiceName),
        {.runtimeDirectory = folder_.path() / "run", .verifier = std::make_shared<channel::testing::FakeVerifier>(),
         .activation = {}});
    ASSERT_TRUE(made) << made.error();
    listener_ = std::move(*made);
    listener_->setDelegate(helper_);
    listener_->resume();
  }

  // The monitor pointed at the test's helper, registry and system root; a run
  // that outlives `--seconds 20` has hung on something.
  testing::ToolRun monitor(std::vector<std::string> arguments) const {
    const std::vector<std::string> common = {"--runtime-dir", (folder_.path() / "run").string(), "--registry",
                                             registry().string(),  "--system-root",   systemRoot().string()};
    arguments.insert(arguments.end(), common.begin(), common.end());
    // A test that passes its own --seconds keeps it, as the tick test does with 3.5.
    if (std::find(arguments.begin(), arguments.end(), "--seconds") == arguments.end()) {
      arguments.insert(arguments.end(), {"--seconds", "20"});
    }
    return testing::runTool(VEK_MONITOR_TOOL, arguments);
  }

  // Members are destroyed in reverse order: the listener goes before the helper it delegates to,
  // and both go before the folder that holds the runtime directory.
  base::testing::TempFolder folder_{"vek-monitor"};
  std::shared_ptr<FakeRelayHelper> helper_ = std::make_shared<FakeRelayHelper>();
  std::unique_ptr<channel::Listener> listener_;
};

// The helper listens throughout, so the status has to come from the state of the units and not
// from a failed connection. Approval is withheld in each case, and the run ends with status 1
// before any frame is watched.
TEST_F(MonitorToolTest, AHelperNotReadyToServeGivesItsStatusAndWhatToDo) {
  struct Case {
    std::string name;
    bool ship, install;
    std::string status;
    std::string advice;
  };
  const std::vector<Case> cases = {
      {"not shipped", false, false, "EAR: OFF \u2014 helper missing from app bundle",
       "vek-ear-monitor: the helper's units are not shipped in /usr/share/vek/systemd\n"},
      {"shipped, not installed", true, false, "EAR: OFF \u2014 helper not installed",
       "vek-ear-monitor: install the helper with: vek-ear-monitor --register (as root)\n"},
      {"installed, not approved", true, true, "EAR: WAITING FOR ADMIN APPROVAL",
       "vek-ear-monitor: approve the helper with: systemctl daemon-reload && systemctl enable --now "
       "com.vek.ear.helper.socket\n"},
  };
  listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty system root; units left by the case before would change the
    // state under test.
    fs::remove_all(systemRoot());
    fs::create_directories(systemRoot());
    installHelper(c.ship, c.install, false);
    const auto run = monitor({});
    EXPECT_EQ(run.status, 1);
    // The whole of standard output is compared: the status line stands alone there, and the advice
    // goes to standard error.
    EXPECT_EQ(run.lines(), std::vector<std::string>{c.status});
    EXPECT_EQ(run.err, c.advice);
  }
}

// The client is installed set-group-id only for the loader's secure-execution
// mode: started so by someone outside its group, it must not read with the group's
// rights. Its copy here is in a group of its own, and the system root it is pointed
// at lies in a folder only that group may enter.
TEST_F(MonitorToolTest, TheSetGroupIdClientHasNoneOfItsGroupsRights) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  const platform::testing::HardenedCopies copies(VEK_MONITOR_TOOL);
  ASSERT_FALSE(copies.hardened.empty());
  installHelper();
  // Mode 0750 with this group shuts out a process that is neither root nor in the group, so it
  // cannot reach the units placed above. That makes the error tell which rights were in force:
  // "not shipped" means the group's rights were gone, while the message about the user means the
  // folder could be entered.
  ASSERT_EQ(::chown(folder_.path().c_str(), 0, platform::testing::clientGroup), 0);
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0750), 0);
  struct Case {
    std::string name;
    std::string groups;  // setpriv's for nobody
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nobody, outside the group", "--clear-groups",
       "vek-ear-monitor: the helper's units are not shipped in /usr/share/vek/systemd\n"},
      // The folder lets the group in: past the units, to the check of the user.
      {"nobody, a member of the group", "--groups=" + std::to_string(platform::testing::clientGroup),
       "vek-ear-monitor: the helper serves only root and the members of its clients' group: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run as the same user and group and differ only in the supplementary groups. The
    // set-group-id copy is what could add the group's rights in the first case.
    const auto run = testing::runTool("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", c.groups, "--", copies.hardened,
                                                           "--system-root", systemRoot().string(), "--seconds", "1"});
    EXPECT_EQ(run.status, 1);
    // An error ending in "..." is a beginning only: the three dots are cut off, and rfind with
    // position 0 finds the rest nowhere but at the start.
    if (c.error.ends_with("...")) {
      EXPECT_EQ(run.err.rfind(c.error.substr(0, c.error.size() - 3), 0), 0U) << run.err;
    } else {
      EXPECT_EQ(run.err, c.error);
    }
  }
}

// Goes through registration twice on one system root: first with the units only shipped, then with
// the approval in place. Both runs exit with 0, since a helper that still waits for approval has
// been registered all the same.
TEST_F(MonitorToolTest, RegisterInstallsTheUnitsAndSaysWhatApprovesThem) {
  installHelper(true, false, false);
  // Calls runTool directly because monitor() adds --runtime-dir, --registry and --seconds, which
  // the option parser refuses beside --register.
  const auto registered = testing::runTool(VEK_MONITOR_TOOL, {"--register", "--system-root", systemRoot().string()});
  EXPECT_EQ(registered.status, 0) << registered.err;
  EXPECT_EQ(registered.lines(), (std::vector<std::string>{"an administrator approves the helper with: systemctl "
                                                          "daemon-reload && systemctl enable --now com.vek.ear.helper.socket",
                                                          "helper: requiresApproval"}));
  for (const auto& unit : units) EXPECT_TRUE(fs::exists(systemRoot() / "etc/systemd/system" / unit)) << unit;

  // Adds only the approval; the units are those the first run installed, as the root is not
  // emptied in between.
  installHelper(false, false, true);
  const auto approved = testing::runTool(VEK_MONITOR_TOOL, {"--register", "--system-root", systemRoot().string()});
  EXPECT_EQ(approved.status, 0);
  EXPECT_EQ(approved.lines(), (std::vector<std::string>{"helper: enabled", "the helper is approved"}));
}

// Each case breaks one step on the way to a running relay: the connection, the check of the
// helper, the start, and then the relay itself after a good start. The units are in place for all
// of them, so none ends at the status of the units.
TEST_F(MonitorToolTest, AHelperThatCannotServeEndsTheRunWithOneLine) {
  installHelper();
  struct Case {
    std::string name;
    bool listening;
    bool registered;
    FakeRelayHelper::Start start;
    std::string error;  // standard error, or its beginning when it ends in "..."
  };
  // The first two cases fix only the beginning of the error, up to "xpc: ". In the last two the
  // start is answered with ok, so the reason must read "the relay ended" and not "the relay did
  // not start".
  const std::vector<Case> cases = {
      {"no helper listens", false, true, {}, "vek-ear-monitor: xpc: ..."},
      {"the helper is not the maker's", true, false, {}, "vek-ear-monitor: xpc: ..."},
      {"the relay is someone else's",
       true,
       true,
       {.ok = false, .message = "relay already owned by another client", .then = nullptr},
       "vek-ear-monitor: the relay did not start: relay already owned by another client\n"},
      {"the helper ends the relay",
       true,
       true,
       {.ok = true,
        .message = std::nullopt,
        .then = [](FakeRelayHelper& h) { h.push(ear::VEKEarRelaySink::relayEnded, std::string("read failed: readFailed(errno: 6)")); }},
       "vek-ear-monitor: the relay ended: read failed: readFailed(errno: 6)\n"},
      {"the helper goes away",
       true,
       true,
       {.ok = true, .message = std::nullopt, .then = [](FakeRelayHelper& h) { h.cutCaller(); }},
       "vek-ear-monitor: the relay ended: helper connection interrupted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener is kept from case to case and made or dropped only when the next case needs the
    // other state, which lets the cases stand in any order.
    if (c.listening && !listener_) listen();
    if (!c.listening && listener_) {
      listener_->invalidate();
      listener_.reset();
    }
    // An unregistered case leaves an empty registry behind, so a registered one has to write the
    // entry again.
    if (c.registered) {
      SetUp();
    } else {
      registerPrograms({});
    }
    helper_->setStart(c.start);
    const auto run = monitor({});
    EXPECT_EQ(run.status, 1);
    if (c.error.ends_with("...")) {
      EXPECT_EQ(run.err.rfind(c.error.substr(0, c.error.size() - 3), 0), 0U) << run.err;
      // Where the full text is not fixed, the count of newlines still holds the error to one line.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    } else {
      EXPECT_EQ(run.err, c.error);
    }
  }
}

TEST_F(MonitorToolTest, DeliversFramesToEveryViewAndEndsAtTheCount) {
  installHelper();
  listen();
  // The lengths differ so that a frame can be told by its size: the third of the run must have
  // length 80, and the frame of 90 must not be taken.
  const std::vector<Bytes> sent = {ear::testing::tcpFrame(60), ear::testing::tcpFrame(70), ear::testing::tcpFrame(80),
                                   ear::testing::tcpFrame(90)};
  // All four frames go in one batch, so the count of 3 is reached in the middle of it. The lambda
  // may hold sent by reference because monitor() returns before sent goes out of scope.
  helper_->setStart({.ok = true, .message = std::nullopt, .then = [&sent](FakeRelayHelper& h) {
                       h.push(ear::VEKEarRelaySink::deliver, ear::testing::captureBuffer(sent));
                     }});
  const fs::path pcap = folder_.path() / "saved.pcap";
  const auto run = monitor({"--count", "3", "--frames", "--json", "--write", pcap.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<base::JSON> frames;
  std::optional<base::JSON> summary;
  for (const auto& line : run.lines()) {
    // With exceptions turned off, a line that is not JSON gives a discarded value, which the next
    // line reports along with the text.
    auto parsed = base::JSON::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    if (parsed.contains("frame")) frames.push_back(parsed);
    if (parsed.contains("summary")) summary = parsed["summary"];
  }
  ASSERT_EQ(frames.size(), 3U) << run.out;
  EXPECT_EQ(frames[2]["len"], 80);
  ASSERT_TRUE(summary) << run.out;
  EXPECT_EQ((*summary)["taken"], 3);
  EXPECT_EQ((*summary)["flows"], 1);
  const std::string file = base::testing::contents(pcap);
  const auto saved = platform::testing::pcapFrames(std::vector<std::uint8_t>(file.begin(), file.end()));
  // The file must hold the first three frames byte for byte, without the fourth.
  EXPECT_EQ(saved, std::vector<Bytes>(sent.begin(), sent.begin() + 3));
  EXPECT_TRUE(helper_->stopped.waitFor()) << "the end of the run stops the relay";
}

TEST_F(MonitorToolTest, ARelayThatEndsOnItsOwnStillExportsTheOpenFlowsBeforeItsReason) {
  installHelper();
  listen();
  testing::IPFIXReceiver collector;
  // Two frames of one flow: the exported record must show 2 packets and 60 + 70 = 130 octets.
  const std::vector<Bytes> sent = {ear::testing::tcpFrame(60), ear::testing::tcpFrame(70)};
  // The end follows the frames at once, and no --count is given, so it is the relay's end that
  // finishes the run while the flow is still open.
  helper_->setStart({.ok = true, .message = std::nullopt, .then = [&sent](FakeRelayHelper& h) {
                       h.push(ear::VEKEarRelaySink::deliver, ear::testing::captureBuffer(sent));
                       h.push(ear::VEKEarRelaySink::relayEnded, std::string("read failed: readFailed(errno: 6)"));
                     }});
  const auto run = monitor({"--json", "--ipfix", collector.address()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vek-ear-monitor: the relay ended: read failed: readFailed(errno: 6)\n");
  const auto records = testing::dataRecords(collector.datagrams());
  ASSERT_EQ(records.size(), 1U) << "the one flow, exported although the relay ended first";
  EXPECT_EQ(records[0].at(testing::element::packetDeltaCount), 2U);
  EXPECT_EQ(records[0].at(testing::element::octetDeltaCount), 130U);
  ASSERT_FALSE(run.lines().empty());
  // The summary is the last line of output even when the run fails with status 1.
  const auto summary = base::JSON::parse(run.lines().back(), nullptr, false);
  ASSERT_TRUE(summary.contains("summary")) << run.out;
  EXPECT_EQ(summary["summary"]["ipfix"]["flows"], 1) << run.out;
  EXPECT_TRUE(helper_->stopped.waitFor()) << "the relay is stopped all the same";
}

TEST_F(MonitorToolTest, TicksShowTheEarTheCountersAndTheStall) {
  installHelper();
  listen();
  struct Case {
    std::string name;
    std::vector<Bytes> frames;
    std::string status;
    std::string table;
  };
  // The first case hears unicast and lists one flow of 1 packet and 60 bytes. The second hears
  // only an ARP broadcast, which counts as a delivered frame and a device but makes no flow.
  const std::vector<Case> cases = {
      {"unicast between two other machines",
       {ear::testing::tcpFrame(60, macB, macA)},
       "EAR: LIVE (helper, root-owned filter) \u00b7 full ear (L-b)",
       "  tcp 10.0.0.1:49152 > 10.0.0.2:502  packets 1  bytes 60"},
      {"broadcast only",
       {Frame().ethernet(macBroadcast, macA, 0x0806).arp().bytes()},
       "EAR: LIVE (helper, root-owned filter) \u00b7 broadcast ear (L-a)",
       "flows: 0"},
  };
  // The counters never change, and each run is sent one batch, so nothing new arrives after it and
  // the stall must show.
  helper_->setCounters(7, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helper_->setStart({.ok = true, .message = std::nullopt, .then = [frames = c.frames](FakeRelayHelper& h) {
                         h.push(ear::VEKEarRelaySink::deliver, ear::testing::captureBuffer(frames));
                       }});
    // 3.5 seconds with a stall limit of 1 leaves time for ticks both before and after the stall,
    // and the checks below want a line of each kind.
    const auto run = monitor({"--seconds", "3.5", "--stall-seconds", "1", "--flows", "--devices"});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = run.lines();
    EXPECT_TRUE(contains(lines, c.status)) << run.out;
    EXPECT_TRUE(contains(lines, "frames: 7 (dropped 1) \u00b7 delivered 1")) << run.out;
    EXPECT_TRUE(contains(lines, "frames: 7 (dropped 1) \u00b7 delivered 1 \u00b7 STALLED \u2014 no new frames")) << run.out;
    EXPECT_TRUE(contains(lines, c.table)) << run.out;
    EXPECT_TRUE(contains(lines, "devices: 1")) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "piped output is plain lines";
    EXPECT_EQ(lines.back().rfind("stopped after ", 0), 0U) << run.out;
  }
}

}  // namespace
}  // namespace vek::tools
