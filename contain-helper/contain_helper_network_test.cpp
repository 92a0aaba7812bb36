// Isolation and quarantine as they run: the real helper in its lab, the real
// packet-filter tool on the lab network's own nftables, asked by the real client,
// and probed with real connections from the host and from devices on one segment
// (a gateway and two devices, each in a network namespace of the test's own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "contain-helper/testing/contain_helper_lab.h"
#include "contain/isolation/host_isolation.h"
#include "contain/quarantine/quarantine_state.h"
#include "platform/linux/packet_filter/nft_anchor.h"
#include "platform/linux/network/testing/private_network.h"
#include "tools/testing/tool_run.h"

namespace vek::contain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ContainHelperLab;
using tools::testing::runTool;
using tools::testing::ToolRun;

constexpr const char* hostIP = "10.9.1.1";
constexpr const char* hostMAC = "02:00:0a:09:01:01";
constexpr const char* gatewayIP = "10.9.1.254";
constexpr const char* gatewayMAC = "02:00:0a:09:01:fe";
constexpr const char* deviceA = "10.9.1.10";
constexpr const char* macA = "02:00:0a:09:01:0a";
constexpr const char* deviceB = "10.9.1.11";
constexpr const char* macB = "02:00:0a:09:01:0b";
// A guest on a segment of its own behind the host, which routes for it, as a
// container or virtual machine host does.
constexpr const char* guestIP = "10.9.2.2";
// The IPv6 addresses of the same machines.
constexpr const char* hostIPv6 = "fd09:1::1";
constexpr const char* deviceAv6 = "fd09:1::a";
constexpr const char* deviceBv6 = "fd09:1::b";
constexpr const char* guestIPv6 = "fd09:2::2";

// What a shell command printed on standard output.
std::string output(const std::string& command) {
  // Stays empty when the command prints nothing and also when the pipe cannot be opened. The
  // command's exit status is not kept.
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

class ContainHelperNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/nft")) GTEST_SKIP() << "nftables is not installed";
    auto lab = ContainHelperLab::create({.helper = VEK_CONTAIN_HELPER, .registered = {VEK_CONTAIN_TOOL}, .pfctl = VEK_PFCTL});
    if (!lab) GTEST_SKIP() << lab.error();
    lab_ = std::move(*lab);
    const std::string suffix = std::to_string(::getpid());
    segment_ = "vek-sw-" + suffix;
    gateway_ = "vek-gw-" + suffix;
    a_ = "vek-a-" + suffix;
    b_ = "vek-b-" + suffix;
    guest_ = "vek-guest-" + suffix;
    for (const auto& name : {segment_, gateway_, a_, b_, guest_}) ASSERT_EQ(shell("ip netns add " + name), 0);
    made_ = true;
    ASSERT_EQ(shell("ip netns exec " + segment_ + " sh -c 'ip link add br0 type bridge && ip link set br0 up'"), 0);
    // The host's side: its own end on the segment, and the default route via the gateway.
    ASSERT_EQ(shell("ip link add vek-lan address " + std::string(hostMAC) + " type veth peer name sw-host netns " + segment_ +
                    " && ip addr add " + hostIP + "/24 dev vek-lan && ip link set vek-lan up && ip link set lo up && "
                    "ip route add default via " + gatewayIP + " && sysctl -qw net.ipv6.conf.vek-lan.disable_ipv6=0 && "
                    "ip -6 addr add " + hostIPv6 + "/64 dev vek-lan nodad"),
              0);
    ASSERT_EQ(shell("ip link add vek-guest type veth peer name eth0 netns " + guest_ +
                    " && ip addr add 10.9.2.1/24 dev vek-guest && ip link set vek-guest up && "
                    "sysctl -qw net.ipv6.conf.vek-guest.disable_ipv6=0 && ip -6 addr add fd09:2::1/64 dev vek-guest nodad && "
                    "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1"),
              0);
    ASSERT_EQ(inside(guest_, std::string("ip addr add ") + guestIP + "/24 dev eth0 && ip -6 addr add " + guestIPv6 +
                                 "/64 dev eth0 nodad && ip link set eth0 up && ip link set lo up && "
                                 "ip route add default via 10.9.2.1 && ip -6 route add default via fd09:2::1"),
              0);
    ASSERT_EQ(inside(segment_, "ip link set sw-host master br0 && ip link set sw-host up"), 0);
    attach(gateway_, "gw", gatewayIP, gatewayMAC, "fd09:1::fe");
    attach(a_, "a", deviceA, macA, deviceAv6);
    attach(b_, "b", deviceB, macB, deviceBv6);
  }

  void TearDown() override {
    if (lab_) {
      EXPECT_EQ(lab_->stopHelper(), 0);
      // The packet filter the helper drove is the lab network's: it must not
      // outlive what the test released.
    }
    if (made_) {
      for (const auto& name : {segment_, gateway_, a_, b_, guest_}) (void)shell("ip netns del " + name);
    }
  }

  static int shell(const std::string& command) {
    // system() returns a wait status, not an exit code. A command ended by a signal, or one that
    // could not be started, gives -1, so it never passes for success.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The command is wrapped in double quotes, so it must contain none itself, and the outer shell
  // expands any $ before the namespace's shell sees it.
  static int inside(const std::string& ns, const std::string& command) {
    return shell("ip netns exec " + ns + " sh -c \"" + command + "\"");
  }

  // A device on the segment, in namespace `ns`, with its way to the guest's segment
  // through the host.
  void attach(const std::string& ns, const std::string& name, const std::string& ip, const std::string& mac,
              const std::string& ipv6) {
    ASSERT_EQ(inside(ns, "ip link add eth0 address " + mac + " type veth peer name sw-" + name + " netns " + segment_ +
                             " && ip addr add " + ip + "/24 dev eth0 && ip -6 addr add " + ipv6 +
                             "/64 dev eth0 nodad && ip link set eth0 up && ip link set lo up && "
                             "ip route add 10.9.2.0/24 via " + hostIP + " && ip -6 route add fd09:2::/64 via " + hostIPv6),
              0);
    ASSERT_EQ(inside(segment_, "ip link set sw-" + name + " master br0 && ip link set sw-" + name + " up"), 0);
  }

  // Probes in both directions, port 9 (nothing listens: a reset proves the way open).
  static bool hostReaches(const std::string& ip) { return shell(platform::testing::reachableCommand(ip, 9)) == 0; }
  static bool reachesHost(const std::string& ns) {
    return shell("ip netns exec " + ns + " sh -c '" + escapeQuotes(platform::testing::reachableCommand(hostIP, 9)) + "'") == 0;
  }
  // Does `ns` (empty: the host) reach `ip`?
  static bool reaches(const std::string& ns, const std::string& ip) {
    const std::string probe = platform::testing::reachableCommand(ip, 9);
    return shell(ns.empty() ? probe : "ip netns exec " + ns + " sh -c '" + escapeQuotes(probe) + "'") == 0;
  }
  struct Probe {
    std::string from;  // a namespace; empty: the host
    std::string to;
    bool open = false;
  };
  // Runs the probes at once (a cut probe waits out its time-out) and gives those
  // whose outcome differs from the one expected, as "from -> to open|cut".
  static std::vector<std::string> unexpected(const std::vector<Probe>& probes) {
    std::vector<std::future<bool>> outcomes;
    for (const auto& probe : probes) outcomes.push_back(std::async(std::launch::async, reaches, probe.from, probe.to));
    std::vector<std::string> wrong;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const bool open = outcomes[i].get();
      if (open != probes[i].open) {
        wrong.push_back((probes[i].from.empty() ? "host" : probes[i].from) + " -> " + probes[i].to + (open ? " open" : " cut"));
      }
    }
    return wrong;
  }
  static std::string escapeQuotes(const std::string& command) {
    std::string escaped;
    for (const char c : command) {
      if (c == '\'') {
        escaped += "'\\''";
      } else {
        escaped += c;
      }
    }
    return escaped;
  }

  // A datagram from the host's `sport` to device B's `dport`, and B's answer back:
  // true when the answer arrived.
  bool roundTrip(int sport, int dport) const {
    const std::string answer = "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('0.0.0.0', " +
                               std::to_string(dport) + ")); s.settimeout(5); d, a = s.recvfrom(64); s.sendto(d, a)";
    auto answering = std::async(std::launch::async, [&] { return shell("ip netns exec " + b_ + " python3 -c \"" + answer + "\" 2>/dev/null"); });
    const std::string ask = "import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('" +
                            std::string(hostIP) + "', " + std::to_string(sport) + ")); s.settimeout(0.5)\n"
                            "for i in range(8):\n"
                            "  s.sendto(b'x', ('" + std::string(deviceB) + "', " + std::to_string(dport) + "))\n"
                            "  try:\n    s.recvfrom(64); raise SystemExit(0)\n"
                            "  except socket.timeout:\n    pass\n"
                            "raise SystemExit(1)\n";
    const bool answered = shell("python3 -c \"" + ask + "\" 2>/dev/null") == 0;
    (void)answering.get();
    return answered;
  }

  // Comparing all five answers at once makes a test prove what stays open as well as what is cut.
  struct Reach {
    bool toA, fromA, toB, fromB, loopback;
    friend bool operator==(const Reach&, const Reach&) = default;
  };
  Reach reach() const {
    // The values are matched to the fields by position, so this order must follow the struct's.
    // Probing also has the host resolve the devices' addresses, which fills the neighbour table
    // that quarantine reads.
    return {hostReaches(deviceA), reachesHost(a_), hostReaches(deviceB), reachesHost(b_), hostReaches("127.0.0.1")};
  }
  static constexpr Reach everything{true, true, true, true, true};

  ToolRun contain(std::vector<std::string> arguments) const {
    // The options go in front of the subcommand and point the client at the lab's own socket
    // folder and registry.
    arguments.insert(arguments.begin(), {"--runtime-dir", lab_->runtime().string(), "--registry", lab_->registry().string()});
    return runTool(VEK_CONTAIN_TOOL, arguments);
  }
  static std::string ruleset() { return output("nft list ruleset"); }
  // Collects every match since the lab began, in log order. Comparing the whole vector therefore
  // also proves that the event happened no more often than expected. Lines that do not parse are
  // passed over.
  std::vector<std::string> details(const std::string& event) const {
    std::vector<std::string> found;
    std::ifstream log(lab_->inHelperView("/Library/Logs/VEK/contain.log"));
    for (std::string line; std::getline(log, line);) {
      const auto parsed = base::parseJSON(line);
      if (parsed && parsed->at("event") == event) found.push_back(parsed->at("detail").get<std::string>());
    }
    return found;
  }
  std::string references() const {
    std::ifstream file(lab_->inHelperView("/run/vek/pf-references.json"));
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Waits up to 10 s for `done`.
  static bool eventually(const std::function<bool()>& done) {
    // A hundred tries 100 ms apart, then one last look after the final sleep.
    for (int i = 0; i < 100; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  std::unique_ptr<ContainHelperLab> lab_;
  std::string segment_, gateway_, a_, b_, guest_;
  bool made_ = false;
};

TEST_F(ContainHelperNetworkTest, IsolationKeepsOnlyTheAllowedPeerAcrossACrashUntilItExpires) {
  ASSERT_EQ(reach(), everything);
  EXPECT_EQ(ruleset(), "");

  ToolRun run = contain({"isolate", std::string(" ") + deviceA + " ,", "1"});
  EXPECT_EQ(run.out, "ok: isolated for 1 min; still reachable: 10.9.1.10\n") << run.err;
  const Reach isolated{.toA = true, .fromA = true, .toB = false, .fromB = false, .loopback = true};
  EXPECT_EQ(reach(), isolated);
  EXPECT_FALSE(hostReaches(gatewayIP));
  EXPECT_NE(ruleset().find("table inet vek_com.apple/251.VEKIsolate"), std::string::npos);
  EXPECT_NE(ruleset().find("hook input"), std::string::npos);
  EXPECT_EQ(contain({"isolate", "8.8.8.8", "1"}).out, "failed: 8.8.8.8 is not on the local network\n");
  // Address assignment passes, a client's request and the server's answer; other
  // datagrams do not.
  EXPECT_TRUE(roundTrip(68, 67));
  EXPECT_FALSE(roundTrip(69, 67));

  // The rules are the kernel's: a helper killed outright leaves them in force.
  lab_->killHelper();
  EXPECT_EQ(reach(), isolated);

  // Once its time is up, the next helper's start-up heartbeat ends it.
  const fs::path file = lab_->inHelperView(std::string(VEKIsolation::statePath));
  std::ifstream in(file);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string stored = content.str();
  auto state = VEKIsolation::decode(std::vector<std::uint8_t>(stored.begin(), stored.end()));
  ASSERT_TRUE(state) << stored;
  ASSERT_TRUE(state->pfToken);
  state->until = std::chrono::system_clock::now() - 1s;
  const auto expired = VEKIsolation::encode(*state).value();
  lab_->place(std::string(VEKIsolation::statePath), std::string(expired.begin(), expired.end()));
  ASSERT_TRUE(lab_->startHelper());
  EXPECT_TRUE(eventually([&] { return !fs::exists(file); }));
  EXPECT_EQ(reach(), everything);
  EXPECT_EQ(ruleset(), "");
  EXPECT_EQ(details("isolate-off"), std::vector<std::string>{"expired"});
  EXPECT_EQ(references(), "{\"tokens\":[]}\n");

  // And an isolation released by the client ends at once.
  EXPECT_EQ(contain({"isolate", deviceB, "5"}).status, 0);
  EXPECT_EQ(reach(), (Reach{.toA = false, .fromA = false, .toB = true, .fromB = true, .loopback = true}));
  EXPECT_EQ(contain({"release-host"}).out, "ok: released\n");
  EXPECT_EQ(reach(), everything);
  EXPECT_EQ(ruleset(), "");
  EXPECT_EQ(contain({"release-host"}).out, "failed: not isolated\n");
}

TEST_F(ContainHelperNetworkTest, AQuarantinedDeviceIsCutOffBothWaysAndFollowedToItsNewAddress) {
  // The host learns its neighbours' hardware addresses by talking to them.
  ASSERT_EQ(reach(), everything);
  ASSERT_TRUE(hostReaches(gatewayIP));

  EXPECT_EQ(contain({"quarantine", gatewayIP, gatewayMAC, "1"}).out,
            "failed: that is the router / default gateway \u2014 quarantining it would cut this Mac's network\n");
  EXPECT_EQ(contain({"quarantine", "10.9.1.77", "02:00:0A:09:01:FE", "1"}).out,
            "failed: that MAC is the router's \u2014 never quarantined\n");
  EXPECT_EQ(contain({"quarantine", hostIP, "02:00:00:00:00:77", "1"}).out,
            "failed: that is this Mac itself \u2014 never quarantined\n");
  EXPECT_EQ(contain({"quarantine", "10.9.1.78", hostMAC, "1"}).out, "failed: that MAC belongs to this Mac \u2014 never quarantined\n");
  EXPECT_EQ(ruleset(), "");

  ToolRun run = contain({"quarantine", deviceA, "2:0:A:9:1:A", "2"});
  EXPECT_EQ(run.out, "ok: quarantined for 2 h\n") << run.err;
  EXPECT_EQ(reach(), (Reach{.toA = false, .fromA = false, .toB = true, .fromB = true, .loopback = true}));
  EXPECT_NE(ruleset().find("elements = { 10.9.1.10 }"), std::string::npos) << ruleset();

  // Device A moves to another address, while the host's neighbour table still
  // holds its old one; its hardware address holds it before any sync.
  ASSERT_EQ(inside(a_, "ip addr flush dev eth0 && ip addr add 10.9.1.20/24 dev eth0"), 0);
  EXPECT_FALSE(hostReaches("10.9.1.20")) << "held by its hardware address";
  EXPECT_NE(output("ip neigh show " + std::string(deviceA)).find(macA), std::string::npos) << "the old entry stays";
  run = contain({"quarantine-sync"});
  EXPECT_EQ(run.status, 0);
  const auto synced = base::parseJSON(run.out);
  ASSERT_TRUE(synced) << run.out;
  EXPECT_EQ(synced->at("entries").at(0).at("ip"), "10.9.1.20");
  EXPECT_EQ(synced->at("entries").at(0).at("mac"), macA);
  EXPECT_EQ(details("quarantine-followed"), std::vector<std::string>{"quarantine-followed mac=" + std::string(macA) +
                                                                      " 10.9.1.10 -> 10.9.1.20"});
  EXPECT_FALSE(hostReaches("10.9.1.20"));
  EXPECT_FALSE(reachesHost(a_));
  ASSERT_EQ(inside(b_, std::string("ip addr add ") + deviceA + "/24 dev eth0"), 0);
  ASSERT_EQ(shell("ip neigh del " + std::string(deviceA) + " dev vek-lan"), 0);
  EXPECT_TRUE(hostReaches(deviceA)) << "the old address is free again";
  EXPECT_TRUE(reachesHost(b_));

  // Its time up (as a clock past it would find it), the next sync ends it.
  const fs::path file = lab_->inHelperView(std::string(VEKQuarantine::statePath));
  auto state = VEKQuarantine::readState(file.string());
  ASSERT_TRUE(state);
  state->entries.at(0).until = std::chrono::system_clock::now() - 1s;
  const auto expired = VEKQuarantine::encode(*state).value();
  lab_->place(std::string(VEKQuarantine::statePath), std::string(expired.begin(), expired.end()));
  EXPECT_EQ(contain({"quarantine-sync"}).out, "{\n  \"entries\": []\n}\n");
  EXPECT_EQ(details("quarantine-expired"), std::vector<std::string>{"quarantine-expired ip=10.9.1.20 mac=" + std::string(macA)});
  EXPECT_TRUE(reachesHost(a_));
  EXPECT_TRUE(hostReaches("10.9.1.20"));
  EXPECT_EQ(ruleset(), "");
  EXPECT_EQ(references(), "{\"tokens\":[]}\n");

  // Quarantined again and released by the client.
  EXPECT_EQ(contain({"quarantine", deviceB, macB, "1"}).status, 0);
  EXPECT_FALSE(reachesHost(b_));
  EXPECT_EQ(contain({"release-quarantine", "any", macB}).out, "ok: released\n");
  EXPECT_TRUE(reachesHost(b_));
  EXPECT_EQ(ruleset(), "");
  EXPECT_EQ(contain({"release-quarantine", "any", macB}).out, "failed: not quarantined\n");
}

TEST_F(ContainHelperNetworkTest, IsolationAndQuarantineCutWhatTheHostRoutesAndIPv6Too) {
  using Probes = std::vector<Probe>;
  const Probes open = {{guest_, deviceA, true},   {a_, guestIP, true},        {guest_, deviceB, true},
                       {b_, guestIP, true},        {guest_, gatewayIP, true},  {"", deviceBv6, true},
                       {guest_, deviceBv6, true},  {b_, guestIPv6, true},      {a_, hostIPv6, true},
                       {"", deviceAv6, true},      {a_, guestIPv6, true},      {b_, hostIPv6, true}};
  ASSERT_EQ(unexpected(open), std::vector<std::string>{});

  EXPECT_EQ(contain({"isolate", std::string(deviceA) + "," + hostIP, "5"}).out,
            "failed: 10.9.1.1 is this host's own address: allowing it would isolate nothing\n");
  ASSERT_EQ(contain({"isolate", deviceA, "5"}).status, 0);
  // The allowed peer reaches the guest and is reached by it; nothing else passes
  // the host, over IPv4 or IPv6, its own traffic or what it routes.
  EXPECT_EQ(unexpected({{guest_, deviceA, true},   {a_, guestIP, true},      {guest_, deviceB, false},
                        {b_, guestIP, false},       {guest_, gatewayIP, false}, {"", deviceBv6, false},
                        {guest_, deviceBv6, false}, {b_, guestIPv6, false},    {b_, hostIPv6, false}}),
            std::vector<std::string>{});
  ASSERT_EQ(contain({"release-host"}).out, "ok: released\n");

  // A quarantined device is cut from the guest too, and over IPv6 by its hardware
  // address, which no IPv4 rule names.
  ASSERT_EQ(contain({"quarantine", deviceA, macA, "1"}).status, 0);
  EXPECT_EQ(unexpected({{a_, guestIP, false},     {guest_, deviceA, false}, {a_, hostIPv6, false}, {"", deviceAv6, false},
                        {a_, guestIPv6, false},   {b_, guestIP, true},      {b_, hostIPv6, true},  {guest_, deviceBv6, true}}),
            std::vector<std::string>{});
  ASSERT_EQ(contain({"release-quarantine", deviceA, macA}).out, "ok: released\n");
  EXPECT_EQ(unexpected(open), std::vector<std::string>{});
  EXPECT_EQ(ruleset(), "");
}

TEST_F(ContainHelperNetworkTest, ADeviceClaimingAnotherDevicesAddressDrawsNoQuarantineOntoIt) {
  ASSERT_EQ(reach(), everything);  // the host knows B's hardware address
  ASSERT_EQ(contain({"quarantine", deviceA, macA, "1"}).status, 0);
  // Device A answers for B's address with its own hardware address, unasked; the
  // kernel has forgotten A's own entry.
  const std::string spoof = std::string("/usr/bin/python3 -c \"from scapy.all import Ether, ARP, sendp; sendp(Ether(dst='") +
                            hostMAC + "', src='" + macA + "')/ARP(op=1, hwsrc='" + macA + "', psrc='" + deviceB +
                            "', pdst='" + hostIP + "'), iface='eth0', count=2, verbose=False)\"";
  ASSERT_EQ(shell("ip netns exec " + a_ + " " + spoof), 0);
  (void)shell("ip neigh del " + std::string(deviceA) + " dev vek-lan");
  ASSERT_TRUE(eventually([] { return output("ip neigh show 10.9.1.11").find(macA) != std::string::npos; }))
      << "the kernel took the claim: " << output("ip neigh show");

  const ToolRun run = contain({"quarantine-sync"});
  const auto synced = base::parseJSON(run.out);
  ASSERT_TRUE(synced) << run.out;
  EXPECT_EQ(synced->at("entries").at(0).at("ip"), deviceA) << "the quarantine stays where it was";
  EXPECT_EQ(details("quarantine-conflict"),
            std::vector<std::string>{"quarantine-conflict mac=" + std::string(macA) + " new-ip=" + deviceB + " claimed-by=" + macB});
  EXPECT_NE(ruleset().find("elements = { 10.9.1.10 }"), std::string::npos) << ruleset();
  EXPECT_TRUE(details("quarantine-followed").empty());
  ASSERT_EQ(contain({"release-quarantine", deviceA, macA}).out, "ok: released\n");
}

TEST_F(ContainHelperNetworkTest, ContainmentOnRecordIsInForceAgainAfterAReboot) {
  ASSERT_EQ(reach(), everything);
  ASSERT_EQ(contain({"quarantine", deviceA, macA, "1"}).status, 0);
  ASSERT_EQ(contain({"isolate", gatewayIP, "5"}).status, 0);
  const Reach contained{.toA = false, .fromA = false, .toB = false, .fromB = false, .loopback = true};
  ASSERT_EQ(reach(), contained);
  const auto tokens = [&] {
    const auto quarantine = VEKQuarantine::readState(lab_->inHelperView(std::string(VEKQuarantine::statePath)).string());
    std::ifstream file(lab_->inHelperView(std::string(VEKIsolation::statePath)));
    std::ostringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    const auto isolation = VEKIsolation::decode(std::vector<std::uint8_t>(text.begin(), text.end()));
    return std::pair(quarantine ? quarantine->pfToken : std::nullopt, isolation ? isolation->pfToken : std::nullopt);
  };
  const auto before = tokens();
  ASSERT_TRUE(before.first && before.second);

  // A reboot: the helper gone, the packet filter empty, /run empty; the state
  // files kept.
  lab_->killHelper();
  ASSERT_EQ(shell("nft flush ruleset"), 0);
  fs::remove(lab_->inHelperView("/run/vek/pf-references.json"));
  ASSERT_EQ(reach(), everything);

  ASSERT_TRUE(lab_->startHelper());
  EXPECT_TRUE(eventually([&] { return tokens().first != before.first && tokens().second != before.second; }));
  EXPECT_EQ(reach(), contained);
  const auto after = tokens();
  ASSERT_TRUE(after.first && after.second);
  EXPECT_EQ(references(), "{\"tokens\":[\"" + *after.first + "\",\"" + *after.second + "\"]}\n");

  EXPECT_EQ(contain({"release-quarantine", deviceA, macA}).out, "ok: released\n");
  EXPECT_EQ(contain({"release-host"}).out, "ok: released\n");
  EXPECT_EQ(reach(), everything);
  EXPECT_EQ(ruleset(), "");
  EXPECT_EQ(references(), "{\"tokens\":[]}\n");
}

TEST_F(ContainHelperNetworkTest, AHungPacketFilterToolCostsOneAnswerItsTimeLimit) {
  // A tool that hangs on every load, deaf to the polite signals.
  ASSERT_EQ(lab_->stopHelper(), 0);
  const fs::path tool = lab_->inHelperView(std::string(platform::NftAnchor::pfctlPath));
  {
    std::ofstream script(tool, std::ios::trunc);
    script << "#!/bin/sh\ntrap '' TERM INT HUP PIPE\ncase \"$*\" in *-f*) sleep 60 ;; esac\nexit 0\n";
  }
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  ASSERT_TRUE(lab_->startHelper());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(contain({"isolate", deviceA, "5"}).out,
            "failed: pf did not accept the rules: /usr/sbin/vek-pfctl did not finish within 10000 ms\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(contain({"release-host"}).out, "failed: not isolated\n") << "served on, and nothing recorded";
  EXPECT_EQ(reach(), everything);
}

TEST_F(ContainHelperNetworkTest, AHungNftEndsWithThePacketFilterToolThatRanIt) {
  // An nft that hangs on every script, deaf to the polite signals, and its own
  // child; each writes its pid down.
  ASSERT_EQ(lab_->stopHelper(), 0);
  const fs::path pids = lab_->inHelperView("/run/vek-hung-nft");
  const fs::path nft = lab_->inHelperView(std::string(platform::NftAnchor::nftPath));
  {
    std::ofstream script(nft, std::ios::trunc);
    script << "#!/bin/sh\ntrap '' TERM INT HUP PIPE\ncase \"$*\" in *-f*) ;; *) exit 0 ;; esac\n"
           << "sleep 60 & echo $! >> /run/vek-hung-nft\necho $$ >> /run/vek-hung-nft\nwait\n";
  }
  fs::permissions(nft, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  ASSERT_TRUE(lab_->startHelper());
  const ToolRun run = contain({"isolate", deviceA, "5"});
  EXPECT_EQ(run.out.rfind("failed: pf did not accept the rules: ", 0), 0U) << run.out;
  EXPECT_EQ(contain({"release-host"}).out.rfind("failed: ", 0), 0U) << "served on";
  std::ifstream file(pids);
  std::vector<std::string> started;
  for (std::string pid; std::getline(file, pid);) started.push_back(pid);
  EXPECT_FALSE(started.empty());
  for (const auto& pid : started) {
    EXPECT_TRUE(eventually([&] {
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string line;
      return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    })) << "left running: " << pid;
  }
}

TEST_F(ContainHelperNetworkTest, RouterTextNeedsNoHelper) {
  const ToolRun run = contain({"router-text", deviceA, macA, "Printer"});
  EXPECT_EQ(run.status, 0);
  // The expected text comes from the same library function, so this checks that the tool passes
  // its arguments in order and adds just one newline.
  EXPECT_EQ(run.out, VEKQuarantine::routerText(deviceA, macA, "Printer") + "\n");
}

}  // namespace
}  // namespace vek::contain
