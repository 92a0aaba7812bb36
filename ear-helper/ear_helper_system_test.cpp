// The capture relay helper as it runs: the real program, in a network of the
// test's own and a private view of the file system (its runtime folder and
// code-identity registry are the test's), serving real client processes that
// are registered, or not, in that registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/signing/build_signing.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "channel/testing/registry_verifier.h"
#include "ear/capture/bpf_record.h"
#include "ear/relay/relay_contract.h"
#include "ear/testing/frames.h"
#include "platform/linux/testing/private_network.h"

namespace vek::ear {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ChildProcess;
using platform::testing::FrameSender;
using platform::testing::PrivateNetwork;
using testing::Bytes;

constexpr std::size_t snapLength = 1024;

// The words of a probe's output line.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

class EarHelperSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root: run the tests as root";
    auto network = PrivateNetwork::create();
    if (!network) GTEST_SKIP() << "no private network here: " << network.error();
    network_ = std::move(*network);
    // The capture side is the interface of the default route, so the helper picks
    // it without any administrator file.
    ASSERT_EQ(network_->run("ip addr add 10.9.0.1/24 dev vek-cap && ip route add default via 10.9.0.2 dev vek-cap"), 0);

    for (const char* folder : {"run", "upper/vek", "work"}) fs::create_directories(root() / folder);
    for (const char* folder : {"", "run", "upper", "upper/vek"}) ::chmod((root() / folder).c_str(), 0755);
    // A stranger: the probe and one byte more, so that its code is not the registered one.
    fs::copy_file(VEK_EAR_RELAY_PROBE, stranger());
    std::ofstream(stranger(), std::ios::app) << '\0';
    ::chmod(stranger().c_str(), 0755);

    const std::vector<channel::testing::Registered> registered = {
        {VEK_EAR_RELAY_PROBE, std::string(base::BuildSigning::appBundleID), std::string(base::BuildSigning::teamID)},
        {VEK_EAR_HELPER, std::string(VEKEarHelperContract::machServiceName), std::string(base::BuildSigning::teamID)},
    };
    std::ofstream(registry()) << channel::testing::registryListing(registered);
    ::chmod(registry().c_str(), 0644);
    startHelper();
  }

  void TearDown() override {
    if (!helper_) return;
    helper_->kill(SIGTERM);
    EXPECT_EQ(helper_->wait(), 0) << "the helper ends cleanly when told to stop";
  }

  // The helper, with the test's runtime folder as /run and the test's registry in
  // /etc/vek, in a mount namespace of its own: nothing lands on the host.
  void startHelper() {
    const std::string script = "mount --bind " + (root() / "run").string() + " /run && mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
                               (root() / "upper").string() + ",workdir=" + (root() / "work").string() + " /etc && exec " + VEK_EAR_HELPER;
    helper_ = std::make_unique<ChildProcess>("/usr/bin/unshare", std::vector<std::string>{"-m", "--propagation", "private", "/bin/sh", "-c", script},
                                             base::testing::ChildOptions{.withStandardError = true});
    ASSERT_TRUE(helper_->valid());
    const fs::path socket = runtime() / "com.vek.ear.helper.sock";
    for (int i = 0; i < 5000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fs::exists(socket)) << "the helper never listened: " << helper_->readLine(100ms).value_or("");
  }

  std::unique_ptr<ChildProcess> probe(const std::string& program = VEK_EAR_RELAY_PROBE, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {runtime().string(), registry().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>(program, arguments, base::testing::ChildOptions{.withStandardError = true});
    EXPECT_TRUE(child->valid());
    return child;
  }

  // What the probe reported of delivered buffers.
  struct Delivered {
    std::uint64_t buffers = 0;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
  };

  // Sends `command` and gives the probe's answer; the buffers it reports
  // meanwhile are added to `delivered`.
  static std::string ask(ChildProcess& client, const std::string& command, Delivered* delivered = nullptr) {
    client.send(command + "\n");
    while (const auto line = client.readLine(10s)) {
      const auto w = words(*line);
      if (w.size() < 4 || w[0] != "buffer") return *line;
      if (delivered != nullptr) {
        ++delivered->buffers;
        delivered->bytes += std::stoull(w[2]);
        delivered->records += std::stoull(w[3]);
      }
    }
    return "no answer";
  }

  // Reads the probe's output until it has reported `records` records (or nothing
  // comes for a while); the number of records reported.
  static std::size_t recordsUntil(ChildProcess& client, std::size_t records, std::vector<std::string>* others = nullptr) {
    std::size_t seen = 0;
    while (seen < records) {
      const auto line = client.readLine(5s);
      if (!line) break;
      const auto w = words(*line);
      if (w.size() >= 4 && w[0] == "buffer") {
        seen += std::stoul(w[3]);
      } else if (others != nullptr) {
        others->push_back(*line);
      }
    }
    return seen;
  }

  std::pair<std::uint64_t, std::uint64_t> counters(ChildProcess& client, Delivered* delivered = nullptr) {
    const auto w = words(ask(client, "counters", delivered));
    if (w.size() != 3 || w[0] != "counters") return {0, 0};
    return {std::stoull(w[1]), std::stoull(w[2])};
  }

  // Frames the filter accepts, addressed to the capture side.
  std::vector<Bytes> frames(std::size_t count, std::size_t size) const {
    std::vector<Bytes> out;
    const std::uint64_t self = network_->mac(PrivateNetwork::captureSide);
    const std::uint64_t peer = network_->mac(PrivateNetwork::peerSide);
    for (std::size_t i = 0; i < count; ++i) {
      Bytes frame = testing::tcpFrame(size, self, peer);
      frame.back() = static_cast<std::uint8_t>(i);  // each frame its own
      out.push_back(std::move(frame));
    }
    return out;
  }

  fs::path root() const { return folder_.path(); }
  fs::path runtime() const { return root() / "run" / "vek"; }
  fs::path registry() const { return root() / "upper" / "vek" / "code-identity.json"; }
  fs::path stranger() const { return root() / "stranger"; }

  base::testing::TempFolder folder_{"vek-ear-helper"};
  std::unique_ptr<PrivateNetwork> network_;
  std::unique_ptr<ChildProcess> helper_;
};

TEST_F(EarHelperSystemTest, RelaysInjectedFramesByteForByteToItsOwnerOnly) {
  const fs::path saved = root() / "saved";
  fs::create_directories(saved);
  auto owner = probe(VEK_EAR_RELAY_PROBE, {"--save", saved.string()});
  auto other = probe();
  ASSERT_EQ(ask(*owner, "version"), "version 2");
  ASSERT_EQ(ask(*owner, "start"), "start ok");
  EXPECT_EQ(ask(*other, "start"), "start refused relay already owned by another client");
  EXPECT_EQ(ask(*other, "stop"), "stop ok");

  std::vector<Bytes> sent = frames(20, 200);
  const auto longer = frames(3, 1500);  // cut to the capture length
  sent.insert(sent.end(), longer.begin(), longer.end());
  auto sender = FrameSender::open(PrivateNetwork::peerSide);
  ASSERT_TRUE(sender);
  ASSERT_EQ(sender->send(sent), sent.size());
  ASSERT_EQ(recordsUntil(*owner, sent.size()), sent.size()) << "the stop of a client that does not own it changed nothing";

  std::vector<BPFRecord> records;
  for (std::size_t i = 0; fs::exists(saved / (std::to_string(i) + ".bin")); ++i) {
    const std::string bytes = base::testing::contents(saved / (std::to_string(i) + ".bin"));
    const auto walk = BPFRecordWalker::walk(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_FALSE(walk.malformed);
    records.insert(records.end(), walk.records.begin(), walk.records.end());
  }
  ASSERT_EQ(records.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t kept = std::min(sent[i].size(), snapLength);
    EXPECT_EQ(records[i].frame, Bytes(sent[i].begin(), sent[i].begin() + static_cast<std::ptrdiff_t>(kept)));
    EXPECT_EQ(records[i].originalLength, sent[i].size());
  }

  // Once the owner has gone the relay is free.
  owner->closeInput();
  EXPECT_EQ(owner->wait(), 0);
  std::string answer;
  for (int i = 0; i < 100 && (answer = ask(*other, "start")) != "start ok"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(answer, "start ok");
}

TEST_F(EarHelperSystemTest, AnUnregisteredClientIsRefusedUnheard) {
  auto stranger = probe(this->stranger().string());
  stranger->send("version\nstart\n");
  // Both requests fail with the connection the helper cut; neither is answered.
  std::vector<std::string> lines;
  int errors = 0;
  while (errors < 2) {
    const auto line = stranger->readLine(10s);
    if (!line) break;
    lines.push_back(*line);
    if (line->rfind("error ", 0) == 0) ++errors;
  }
  EXPECT_EQ(errors, 2) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "start ok"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "version 2"), 0);
  auto registered = probe();
  EXPECT_EQ(ask(*registered, "start"), "start ok") << "nothing the stranger sent reached the device";
}

TEST_F(EarHelperSystemTest, AKilledOwnerLeavesNoRelayBehind) {
  auto owner = probe();
  ASSERT_EQ(ask(*owner, "start"), "start ok");
  owner->kill(SIGKILL);
  (void)owner->wait();
  auto next = probe();
  std::string answer;
  for (int i = 0; i < 100 && (answer = ask(*next, "start")) != "start ok"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(answer, "start ok") << "the device was closed with the owner's connection";
}

TEST_F(EarHelperSystemTest, ALostInterfaceEndsTheRelayWithTheReadError) {
  auto owner = probe();
  ASSERT_EQ(ask(*owner, "start"), "start ok");
  ASSERT_EQ(network_->run("ip link del vek-cap"), 0);
  std::optional<std::string> ended;
  while (const auto line = owner->readLine(10s)) {
    if (line->rfind("ended ", 0) == 0) {
      ended = *line;
      break;
    }
  }
  EXPECT_EQ(ended, "ended read failed: readFailed(errno: 6)");
}

TEST_F(EarHelperSystemTest, ALightSteadyStreamArrivesWhole) {
  auto owner = probe();
  ASSERT_EQ(ask(*owner, "start"), "start ok");
  auto sender = FrameSender::open(PrivateNetwork::peerSide);
  ASSERT_TRUE(sender);
  // About 1,000 small frames a second for three seconds.
  const auto sent = frames(3000, 64);
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::this_thread::sleep_until(begin + std::chrono::microseconds(1000 * i));
    ASSERT_TRUE(sender->send(sent[i]));
  }
  EXPECT_EQ(recordsUntil(*owner, sent.size()), sent.size());
  const auto [received, dropped] = counters(*owner);
  EXPECT_EQ(received, sent.size());
  EXPECT_EQ(dropped, 0U) << "nothing shed";
}

TEST_F(EarHelperSystemTest, AFloodIsCappedAndEveryFrameAccountedFor) {
  auto owner = probe();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(ask(*owner, "start"), "start ok");
  auto sender = FrameSender::open(PrivateNetwork::peerSide);
  ASSERT_TRUE(sender);
  const auto batch = frames(512, 1024);
  while (std::chrono::steady_clock::now() - started < 3s) (void)sender->send(batch);
  std::this_thread::sleep_for(1500ms);  // the pump reads what is queued, then waits

  Delivered delivered;
  const auto [received, dropped] = counters(*owner, &delivered);
  const auto windows = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + 1;
  EXPECT_GT(dropped, 0U) << "a flood is more than the cap";
  EXPECT_EQ(delivered.records + dropped, received) << "every frame received was delivered or counted as dropped";
  EXPECT_LE(delivered.buffers, 64U * static_cast<std::uint64_t>(windows));
  EXPECT_LE(delivered.bytes, 8388608U * static_cast<std::uint64_t>(windows));
}

}  // namespace
}  // namespace vek::ear
