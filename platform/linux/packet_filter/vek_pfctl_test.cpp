/*
 * Checks the tool at three levels. The fixture runs pfctl over a recording substitute for nft, so
 * its tests read the scripts sent, the references file and the exit status; only the fixture's
 * members and its files last between runs. One test loads real rules in a private network and
 * compares who can reach whom, each step building on the one before. Another points runNft at a
 * small shell script to check the deadline and the process group.
 */
#include "platform/linux/packet_filter/vek_pfctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/temp_folder.h"
#include "platform/linux/packet_filter/nft_anchor.h"
#include "platform/linux/network/testing/private_network.h"

namespace vek::platform {
namespace {

namespace fs = std::filesystem;

const std::string isolationRules =
    "pass quick on lo0 all\n"
    "pass quick from { 10.77.0.2 } to any keep state\n"
    "pass quick from any to { 10.77.0.2 } keep state\n"
    "pass quick proto udp from any port 68 to any port 67 keep state\n"
    "block drop quick all\n";
const std::string quarantineRules =
    "table <vek_quarantine> persist { 10.77.0.2 }\n"
    "block drop quick from <vek_quarantine> to any\n"
    "block drop quick from any to <vek_quarantine>\n";

// The tool over a recording substitute for nft.
class PfctlBookkeepingTest : public ::testing::Test {
 protected:
  PfctlOutcome run(const std::vector<std::string>& arguments, const std::string& input = "") {
    const PfctlSystem system{
        .nft = [this](const std::vector<std::string>& a, const std::optional<std::string>& in) {
          // A script is recorded in full, a listing only as its first two words.
          calls_.push_back(a[0] == "-f" ? *in : a[0] + " " + a[1]);
          // A listing succeeds even when nftStatus_ is 1, so a failing enable gets as far as the
          // hook script.
          if (a[0] == "list") return PfctlSystem::Result{0, listing_, ""};
          return PfctlSystem::Result{nftStatus_, "", nftStatus_ == 0 ? "" : "Error: no\n"};
        },
        .input = [input](std::size_t limit) -> base::Expected<std::string, std::string> {
          if (input.size() > limit) return base::Unexpected(std::string("too large"));
          return input;
        },
        .referencesPath = references_,
        .newToken = [this] { return nextToken_++; },
        .devices = [] { return std::vector<std::string>{"eth0"}; },
    };
    return pfctl(arguments, system);
  }
  std::string references() const {
    std::ifstream file(references_);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  base::testing::TempFolder folder_{"vek-pfctl"};
  std::string references_ = (folder_.path() / "run" / "pf-references.json").string();
  std::vector<std::string> calls_;
  // The answer is fixed and does not follow loads. Of its two tables only vek_a belongs to an
  // anchor, so the expected scripts name it alone.
  std::string listing_ = "table inet vek_a\ntable inet someone_else\n";
  int nftStatus_ = 0;
  // Each draw counts up, used or not: an enable that fails after drawing 7 leaves 8 for the next
  // one.
  std::uint64_t nextToken_ = 7;
};

TEST_F(PfctlBookkeepingTest, AnythingButTheFourInvocationsIsRefused) {
  // Near misses of the accepted forms. The name with a semicolon would end one nft command and
  // start another if it got into a script, and the longest token has 21 digits, one over the
  // limit.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"-E", "-E"},
      {"-e"},
      {"-a", "a", "-f", "/etc/pf.conf"},
      {"-a", "a", "-f"},
      {"-a", "bad anchor", "-f", "-"},
      {"-a", "a;flush ruleset", "-F", "all"},
      {"-a", "a", "-F", "rules"},
      {"-F", "all"},
      {"-X", "12a"},
      {"-X", ""},
      {"-X", "123456789012345678901"},
      {"-s", "rules"},
      {"-s", "References", "x"},
      {"-d"},
  };
  for (const auto& arguments : refused) {
    SCOPED_TRACE(arguments.empty() ? "" : arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : ""));
    const auto outcome = run(arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("usage: vek-pfctl"), std::string::npos) << outcome.err;
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(fs::exists(references_));
}

TEST_F(PfctlBookkeepingTest, FilteringFollowsTheReferencesHeld) {
  auto outcome = run({"-a", "a", "-f", "-"}, quarantineRules);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(calls_.back().find("hook"), std::string::npos) << "no reference yet: rules kept, not hooked";

  outcome = run({"-E"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "Token : 7\n");
  EXPECT_EQ(calls_.back(), NftAnchor::filteringScript({"inet vek_a"}, true, {"eth0"}));
  EXPECT_EQ(run({"-E"}).out, "Token : 8\n");
  EXPECT_EQ(references(), "{\"tokens\":[\"7\",\"8\"]}\n");
  EXPECT_EQ(run({"-s", "References"}).out, "Token : 7\nToken : 8\n");
  // Three calls so far: the load, then the listing and script of the first enable. The second
  // enable added none.
  const auto callsAfterEnable = calls_.size();

  EXPECT_NE(run({"-a", "a", "-f", "-"}, quarantineRules).status, 1);
  EXPECT_NE(calls_.back().find("hook input"), std::string::npos) << "loaded while enabled: hooked at once";

  EXPECT_EQ(run({"-X", "9"}).status, 1) << "a token never handed out";
  EXPECT_EQ(run({"-X", "7"}).status, 0);
  // The one extra call is the load above; the attempts to give back 9 and 7 ran nothing.
  EXPECT_EQ(calls_.size(), callsAfterEnable + 1) << "one reference left: nothing to unhook";
  EXPECT_EQ(run({"-X", "8"}).status, 0);
  EXPECT_EQ(calls_.back(), NftAnchor::filteringScript({"inet vek_a"}, false, {"eth0"}));
  EXPECT_EQ(references(), "{\"tokens\":[]}\n");
  EXPECT_EQ(run({"-X", "8"}).status, 1) << "released once only";

  EXPECT_EQ(run({"-a", "a", "-F", "all"}).status, 0);
  EXPECT_EQ(calls_.back(), NftAnchor::flushScript("a"));
  struct stat info{};
  ASSERT_EQ(::stat(references_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644U);
}

TEST_F(PfctlBookkeepingTest, FailuresChangeNothing) {
  // The first line is good, the second is not: the parser's line number reaches the message, and
  // nft is not called for the good line alone.
  auto outcome = run({"-a", "a", "-f", "-"}, "pass quick on lo0 all\nrm -rf /\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "vek-pfctl: rules not loaded, line 2: not a rule this tool takes: rm -rf /\n");
  EXPECT_TRUE(calls_.empty());

  EXPECT_EQ(run({"-a", "a", "-f", "-"}, std::string(maxRuleText + 1, '\n')).status, 1);
  EXPECT_TRUE(calls_.empty());

  nftStatus_ = 1;
  outcome = run({"-a", "a", "-f", "-"}, quarantineRules);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "vek-pfctl: rules not loaded: Error: no\n");
  // The token is drawn before the hook script fails, so 7 is used up, but it is neither printed
  // nor stored.
  outcome = run({"-E"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "") << "no token without filtering";
  EXPECT_FALSE(fs::exists(references_));

  nftStatus_ = 0;
  ASSERT_EQ(run({"-E"}).out, "Token : 8\n");
  nftStatus_ = 1;
  // The unhook script fails before the shortened list is written, which is why 8 is still there.
  EXPECT_EQ(run({"-X", "8"}).status, 1);
  EXPECT_EQ(references(), "{\"tokens\":[\"8\"]}\n") << "the reference is kept while filtering stays on";
}

TEST_F(PfctlBookkeepingTest, AReferenceOfAnotherBootIsNotHeld) {
  ASSERT_EQ(run({"-E"}).out, "Token : 7\n");
  // What a reboot does to /run.
  fs::remove(references_);
  const auto listing = run({"-s", "References"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.out, "");
  EXPECT_EQ(run({"-X", "7"}).status, 1) << "nothing to give back";
  // A missing file reads as an empty list, so this counts as a first enable again and the hooks
  // are sent once more; 8 is just the next draw.
  EXPECT_EQ(run({"-E"}).out, "Token : 8\n");
  EXPECT_EQ(calls_.back(), NftAnchor::filteringScript({"inet vek_a"}, true, {"eth0"})) << "filtering on afresh";
}

TEST_F(PfctlBookkeepingTest, DamagedOrForeignReferencesAreNotTrusted) {
  ASSERT_EQ(run({"-E"}).status, 0);
  for (const std::string& content : {std::string("{"), std::string("{\"tokens\":[\"x\"]}"), std::string("{\"tokens\":[7]}")}) {
    SCOPED_TRACE(content);
    std::ofstream(references_) << content;
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-E"}, {"-s", "References"}}) {
      const auto outcome = run(arguments);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_NE(outcome.err.find("is damaged"), std::string::npos) << outcome.err;
    }
  }
  std::ofstream(references_) << "{\"tokens\":[\"7\"]}";
  ::chmod(references_.c_str(), 0666);
  // The content is valid and 7 is listed; the file is refused because mode 0666 lets others write
  // it.
  EXPECT_EQ(run({"-X", "7"}).status, 1);
  // Whatever the references, an owner that gives up its rules empties its
  // anchor; a load, which would filter by them, fails and says why.
  ::chmod(references_.c_str(), 0644);
  std::ofstream(references_) << "{";
  // Cleared so that the comparison below shows the flush made one nft call and no listing.
  calls_.clear();
  EXPECT_EQ(run({"-a", "com.apple/251.VEKIsolate", "-F", "all"}).status, 0);
  EXPECT_EQ(calls_, std::vector<std::string>{NftAnchor::flushScript("com.apple/251.VEKIsolate")});
  // These rules are good; the load stops because the damaged list cannot tell it whether to hook
  // them in.
  const auto load = run({"-a", "com.apple/251.VEKIsolate", "-f", "-"}, isolationRules);
  EXPECT_EQ(load.status, 1);
  EXPECT_NE(load.err.find("is damaged"), std::string::npos) << load.err;
}

// Each way, from this end and from the peer, with the peer's two addresses.
struct Reach {
  bool toPeer, fromPeer, fromPeerOther, loopback;
  friend bool operator==(const Reach&, const Reach&) = default;
};

// The real nft in a network namespace of the test's own, between this end
// (10.77.0.1) and a peer (10.77.0.2) in a namespace of its own.
void checkRealTranslation(std::string& skipped) {
  if (::geteuid() != 0) {
    skipped = "nft needs root: run as root";
    return;
  }
  if (!fs::exists(std::string(NftAnchor::nftPath))) {
    skipped = "nft is not installed";
    return;
  }
  auto network = testing::PrivateNetwork::create();
  if (!network) {
    skipped = network.error();
    return;
  }
  auto peer = testing::PeerHost::create(**network);
  if (!peer) {
    skipped = peer.error();
    return;
  }
  ASSERT_EQ((*network)->run("ip link set lo up"), 0);
  // The peer's second address is one the rules do not name, so it shows what the final block
  // drops.
  ASSERT_EQ((*peer)->run("ip addr add 10.77.0.3/24 dev " + std::string(testing::PrivateNetwork::peerSide)), 0);
  base::testing::TempFolder folder("vek-pfctl-real");
  // The minute covers the nft runs of the whole function, as the deadline is fixed here once.
  // newToken gives the same value each time, so the reference must be released before the next
  // enable: with it still held, enable would draw for ever.
  const PfctlSystem system{
      .nft = [deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1)](
                 const std::vector<std::string>& arguments, const std::optional<std::string>& input) {
        return runNft(std::string(NftAnchor::nftPath), arguments, input, deadline);
      },
      .input = [](std::size_t) -> base::Expected<std::string, std::string> {
        return base::Unexpected(std::string("no input"));
      },
      .referencesPath = (folder.path() / "pf-references.json").string(),
      .newToken = [] { return std::uint64_t{1234567}; },
      .devices = ethernetInterfaces,
  };
  const auto tool = [&system](const std::vector<std::string>& arguments, const std::string& input = "") {
    PfctlSystem withInput = system;
    withInput.input = [input](std::size_t) { return base::Expected<std::string, std::string>(input); };
    const auto outcome = pfctl(arguments, withInput);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome;
  };
  const auto ruleset = [&system] { return system.nft({"list", "ruleset"}, std::nullopt).out; };
  const auto reach = [&] {
    return Reach{
        .toPeer = (*network)->run(testing::reachableCommand("10.77.0.2", 9)) == 0,
        .fromPeer = (*peer)->run(testing::reachableCommand("10.77.0.1", 9)) == 0,
        .fromPeerOther = (*peer)->run("ip route replace 10.77.0.0/24 dev vek-peer src 10.77.0.3 && " +
                                      testing::reachableCommand("10.77.0.1", 9) +
                                      "; s=$?; ip route replace 10.77.0.0/24 dev vek-peer src 10.77.0.2; exit $s") == 0,
        .loopback = (*network)->run(testing::reachableCommand("127.0.0.1", 9)) == 0,
    };
  };
  const Reach open{true, true, true, true};
  // All ways must work before rules are loaded, or a later false would prove nothing.
  ASSERT_EQ(reach(), open);
  ASSERT_EQ(ruleset(), "");

  // Loaded without a reference: the rules are there, nothing filters.
  tool({"-a", "com.apple/251.VEKIsolate", "-f", "-"}, isolationRules);
  EXPECT_NE(ruleset().find("chain rules"), std::string::npos);
  EXPECT_EQ(ruleset().find("hook"), std::string::npos);
  EXPECT_EQ(reach(), open);

  // Enabled: only the allowed peer and loopback, both ways.
  EXPECT_EQ(tool({"-E"}).out, "Token : 1234567\n");
  EXPECT_NE(ruleset().find("hook input"), std::string::npos);
  EXPECT_EQ(reach(), (Reach{.toPeer = true, .fromPeer = true, .fromPeerOther = false, .loopback = true}));

  // The quarantine of the peer drops it whatever the isolation passes.
  tool({"-a", "com.apple/250.VEKQuarantine", "-f", "-"}, quarantineRules);
  // Both tables are hooked now. In nftables an accept ends only its own base chain while a drop is
  // final, so the quarantine wins over the isolation's pass for 10.77.0.2.
  EXPECT_EQ(reach(), (Reach{.toPeer = false, .fromPeer = false, .fromPeerOther = false, .loopback = true}));
  const std::string both = ruleset();
  EXPECT_NE(both.find("table inet vek_com.apple/250.VEKQuarantine"), std::string::npos);
  EXPECT_NE(both.find("elements = { 10.77.0.2 }"), std::string::npos) << both;

  // A refused load leaves both anchors as they were.
  PfctlSystem bad = system;
  // The first line alone would block everything and is a rule the tool takes; the second is
  // refused, so an unchanged ruleset shows that no part was loaded.
  bad.input = [](std::size_t) {
    return base::Expected<std::string, std::string>(std::string("block drop quick all\npass quick on eth0 all\n"));
  };
  EXPECT_EQ(pfctl({"-a", "com.apple/251.VEKIsolate", "-f", "-"}, bad).status, 1);
  EXPECT_EQ(ruleset(), both);

  // Released: the rules stay, unhooked; flushed: nothing is left.
  tool({"-X", "1234567"});
  EXPECT_EQ(ruleset().find("hook"), std::string::npos);
  EXPECT_EQ(reach(), open);
  // Enabled again, the loaded rules filter once more.
  tool({"-E"});
  EXPECT_EQ(reach(), (Reach{.toPeer = false, .fromPeer = false, .fromPeerOther = false, .loopback = true}));
  tool({"-a", "com.apple/250.VEKQuarantine", "-F", "all"});
  EXPECT_EQ(reach(), (Reach{.toPeer = true, .fromPeer = true, .fromPeerOther = false, .loopback = true}));
  tool({"-a", "com.apple/251.VEKIsolate", "-F", "all"});
  tool({"-X", "1234567"});
  // Flushing removed the tables themselves, not only their rules.
  EXPECT_EQ(ruleset(), "");
  EXPECT_EQ(reach(), open);
}

// Every nft run of one invocation ends by the invocation's deadline: a hung one is
// ended there, and once it has passed none is started.
TEST(PfctlNftRuns, EndByTheInvocationsDeadline) {
  base::testing::TempFolder folder("vek-pfctl-nft");
  const fs::path program = folder.path() / "nft";
  const fs::path started = folder.path() / "started";
  {
    // Stands in for nft: it logs its arguments, then sleeps, prints its process group or answers,
    // by argument. The inner block closes the file before it is run. exec puts sleep in the
    // shell's place, so ending the process ends the sleep.
    std::ofstream script(program);
    script << "#!/bin/sh\necho \"$*\" >> '" << started.string() << "'\ncase \"$*\" in *hang*) exec sleep 60 ;; group) exec ps -o pgid= -p $$ ;; esac\n"
           << "echo listed\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(runNft(program.string(), {"list", "tables"}, std::nullopt, now + std::chrono::minutes(1)),
            (PfctlSystem::Result{0, "listed\n", ""}));
  // The sleep would last 60 s; the 300 ms deadline ends it, and the error is worded as a time
  // limit because the deadline has passed.
  EXPECT_EQ(runNft(program.string(), {"hang"}, std::nullopt, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)),
            (PfctlSystem::Result{1, "", program.string() + " did not finish within this invocation's time limit"}));
  // now was taken before the two runs above, so this deadline has already passed.
  EXPECT_EQ(runNft(program.string(), {"list", "ruleset"}, std::nullopt, now),
            (PfctlSystem::Result{1, "", program.string() + " not run: this invocation's time is up"}));
  // In this tool's group, which the helper ends when this tool overstays its limit.
  const auto group = runNft(program.string(), {"group"}, std::nullopt, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  EXPECT_EQ(std::atoi(group.out.c_str()), ::getpgrp()) << group.out << group.err;
  std::ifstream log(started);
  std::ostringstream calls;
  calls << log.rdbuf();
  // The log has no "list ruleset" line, which proves the late run was not started.
  EXPECT_EQ(calls.str(), "list tables\nhang\ngroup\n");
}

TEST(PfctlOnNftables, AnchorsFilterOnlyWhileAReferenceIsHeld) {
  std::string skipped;
  // On Linux a thread can have a network namespace of its own, so one entered by the checks ends
  // with this thread and the test runner keeps its own. join comes before skipped is read.
  std::thread([&] { checkRealTranslation(skipped); }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace vek::platform
