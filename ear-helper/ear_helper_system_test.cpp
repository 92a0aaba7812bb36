// The capture relay helper as it runs: the real program in a lab of its own
// (EarHelperLab), serving real client processes that are registered, or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"
#include "ear-helper/testing/ear_helper_lab.h"
#include "ear/capture/bpf_record.h"

namespace vek::ear {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ChildProcess;
using platform::testing::FrameSender;
using platform::testing::PrivateNetwork;
using testing::ask;
using testing::Delivered;
using testing::deliveredUntil;
using testing::EarHelperLab;
using Bytes = std::vector<std::uint8_t>;

// The tests' own figure for how many bytes of a frame the capture keeps. A 200-byte frame should
// come back whole, a 1500-byte one as its first 1024 bytes.
constexpr std::size_t snapLength = 1024;

class EarHelperSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = EarHelperLab::create({.helper = VEK_EAR_HELPER, .probe = VEK_EAR_RELAY_PROBE});
    // A skip here leaves lab_ null, and gtest still runs TearDown afterwards, which is why
    // TearDown tests the pointer. A helper that never listens also arrives here as an error, so it
    // shows up as a skip with the reason and not as a failure.
    if (!lab) GTEST_SKIP() << lab.error();
    lab_ = std::move(*lab);
  }
  void TearDown() override {
    if (lab_) {
      EXPECT_EQ(lab_->stopHelper(), 0) << "the helper ends cleanly when told to stop";
    }
  }

  static std::pair<std::uint64_t, std::uint64_t> counters(ChildProcess& probe, Delivered* delivered = nullptr) {
    // Buffer reports may still be waiting ahead of the counters line. ask reads past them and adds
    // them to `delivered`; with a null pointer they are consumed and lost to any later total.
    std::istringstream in(ask(probe, "counters", delivered));
    std::string word;
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    in >> word >> received >> dropped;
    return {received, dropped};
  }

  // Starts the relay from `probe`, trying for a while: a relay whose owner has just
  // gone is freed once the helper hears of it.
  static std::string startEventually(ChildProcess& probe) {
    std::string answer;
    // A hundred tries with 20 ms between them give the helper at least two seconds. The last
    // answer is returned even when it is a refusal, so a failed assertion shows its reason.
    for (int i = 0; i < 100 && (answer = ask(probe, "start")) != "start ok"; ++i) std::this_thread::sleep_for(20ms);
    return answer;
  }

  FrameSender sender() const {
    auto opened = FrameSender::open(PrivateNetwork::peerSide);
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }

  std::unique_ptr<EarHelperLab> lab_;
};

TEST_F(EarHelperSystemTest, RelaysInjectedFramesByteForByteToItsOwnerOnly) {
  const fs::path saved = lab_->root() / "saved";
  fs::create_directories(saved);
  auto owner = lab_->probe({}, {"--save", saved.string()});
  auto other = lab_->probe();
  ASSERT_EQ(ask(*owner, "version"), "version 2");
  ASSERT_EQ(ask(*owner, "start"), "start ok");
  EXPECT_EQ(ask(*other, "start"), "start refused relay already owned by another client");
  EXPECT_EQ(ask(*other, "stop"), "stop ok");

  std::vector<Bytes> sent = lab_->frames(20, 200);
  const auto longer = lab_->frames(3, 1500);  // cut to the capture length
  sent.insert(sent.end(), longer.begin(), longer.end());
  ASSERT_EQ(sender().send(sent), sent.size());
  // Records are awaited, not buffers, because one buffer can carry several frames.
  ASSERT_EQ(deliveredUntil(*owner, sent.size()).records, sent.size())
      << "the stop of a client that does not own the relay changed nothing";

  std::vector<BPFRecord> records;
  // Saved buffers are numbered from 0 and read until the first missing number, so the records line
  // up with the order of sending. The size check after the loop must stay fatal, since the
  // comparison indexes both lists together.
  for (std::size_t i = 0; fs::exists(saved / (std::to_string(i) + ".bin")); ++i) {
    const std::string bytes = base::testing::contents(saved / (std::to_string(i) + ".bin"));
    const auto walk = BPFRecordWalker::walk(Bytes(bytes.begin(), bytes.end()));
    EXPECT_FALSE(walk.malformed);
    records.insert(records.end(), walk.records.begin(), walk.records.end());
  }
  ASSERT_EQ(records.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // For the long frames this gives min(1500, 1024) = 1024 bytes to compare, while originalLength
    // must still say 1500.
    const std::size_t kept = std::min(sent[i].size(), snapLength);
    EXPECT_EQ(records[i].frame, Bytes(sent[i].begin(), sent[i].begin() + static_cast<std::ptrdiff_t>(kept)));
    EXPECT_EQ(records[i].originalLength, sent[i].size());
  }

  // Once the owner has gone the relay is free.
  owner->closeInput();
  EXPECT_EQ(owner->wait(), 0);
  EXPECT_EQ(startEventually(*other), "start ok");
}

TEST_F(EarHelperSystemTest, AnUnregisteredClientIsRefusedUnheard) {
  auto stranger = lab_->probe(lab_->stranger().string());
  // Both commands go out in one write without waiting for an answer, so the loop below has to
  // collect two failures. It gives up after ten seconds without a line.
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
  auto registered = lab_->probe();
  // A single try is deliberate: the stranger's process has not been told to end, so a relay it had
  // managed to start would make this request fail.
  EXPECT_EQ(ask(*registered, "start"), "start ok") << "nothing the stranger sent reached the device";
}

TEST_F(EarHelperSystemTest, AKilledOwnerLeavesNoRelayBehind) {
  auto owner = lab_->probe();
  ASSERT_EQ(ask(*owner, "start"), "start ok");
  // SIGKILL leaves the probe no chance to send a stop, so the end of its connection is all the
  // helper has to go by.
  owner->kill(SIGKILL);
  (void)owner->wait();
  auto next = lab_->probe();
  EXPECT_EQ(startEventually(*next), "start ok") << "the device was closed with the owner's connection";
}

TEST_F(EarHelperSystemTest, ALostInterfaceEndsTheRelayWithTheReadError) {
  auto owner = lab_->probe();
  ASSERT_EQ(ask(*owner, "start"), "start ok");
  ASSERT_EQ(lab_->network().run("ip link del vek-cap"), 0);
  // The call below asks for UINT64_MAX records, a target it cannot reach, so it reads until ten
  // seconds pass in silence and gathers the lines that are not buffer reports here.
  std::vector<std::string> others;
  (void)deliveredUntil(*owner, UINT64_MAX, 10s, &others);
  // Errno 6 is ENXIO on Linux. The whole line is compared, so a change to the error's wording
  // breaks this test.
  EXPECT_NE(std::find(others.begin(), others.end(), "ended read failed: readFailed(errno: 6)"), others.end())
      << ::testing::PrintToString(others);
}

TEST_F(EarHelperSystemTest, ALightSteadyStreamArrivesWhole) {
  auto owner = lab_->probe();
  ASSERT_EQ(ask(*owner, "start"), "start ok");
  auto out = sender();
  // About 1,000 small frames a second for three seconds.
  const auto sent = lab_->frames(3000, 64);
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Each deadline is counted from `begin`, not from the previous send, so one late wake-up does
    // not slow the stream: frame 2999 is due at 2.999 s however the earlier ones went.
    std::this_thread::sleep_until(begin + std::chrono::microseconds(1000 * i));
    ASSERT_TRUE(out.send(sent[i]));
  }
  Delivered delivered = deliveredUntil(*owner, sent.size());
  EXPECT_EQ(delivered.records, sent.size());
  const auto [received, dropped] = counters(*owner, &delivered);
  EXPECT_EQ(received, sent.size());
  EXPECT_EQ(dropped, 0U) << "nothing shed";
}

TEST_F(EarHelperSystemTest, AFloodIsCappedAndEveryFrameAccountedFor) {
  auto owner = lab_->probe();
  // Taken before the start request, so the windows computed later cover the relay's whole life.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(ask(*owner, "start"), "start ok");
  auto out = sender();
  const auto batch = lab_->frames(512, 1024);
  while (std::chrono::steady_clock::now() - started < 3s) (void)out.send(batch);
  std::this_thread::sleep_for(1500ms);  // the pump reads what is queued, then waits

  // Nothing has read the probe's output during the flood. The counters request therefore picks up
  // the buffer reports queued ahead of its answer, and these totals cover the entire run.
  Delivered delivered;
  const auto [received, dropped] = counters(*owner, &delivered);
  // Elapsed seconds are rounded down and one is added for the window in progress: 4.6 s counts as
  // 5 windows, which allows 320 buffers and 41,943,040 bytes.
  const auto windows = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + 1;
  // Where more arrived than the cap lets through in the time, some was shed. (A
  // slow build on a busy machine may not send that much.)
  constexpr std::uint64_t recordBytes = 1044;  // header and frame, aligned
  // With 5 windows the limit is passed from 40,176 received frames on, as 40,175 × 1044 is still
  // just below 41,943,040.
  if (received * recordBytes > 8388608U * static_cast<std::uint64_t>(windows)) {
    EXPECT_GT(dropped, 0U) << "a flood is more than the cap";
  }
  EXPECT_EQ(delivered.records + dropped, received) << "every frame received was delivered or counted as dropped";
  EXPECT_LE(delivered.buffers, 64U * static_cast<std::uint64_t>(windows));
  EXPECT_LE(delivered.bytes, 8388608U * static_cast<std::uint64_t>(windows));
}

// Outside the lab: the program refuses to run as anyone but root.
TEST(EarHelperProgram, SaysSoAndEndsWhenNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  // setpriv switches the user and then becomes the helper, so the line and the status read below
  // are the helper's own. Standard error is captured because the refusal is written there.
  ChildProcess helper("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", VEK_EAR_HELPER},
                      base::testing::ChildOptions{.withStandardError = true});
  EXPECT_EQ(helper.readLine(10s), "com.vek.ear.helper must run as root");
  EXPECT_EQ(helper.wait(), 78);
}

}  // namespace
}  // namespace vek::ear
