/*
 * Checks live capture on two levels. In process, readLiveBuffers runs on a scripted device, and
 * runLive gathers the buffers, notes and error it gives. As a whole program, vek-ear-decode runs
 * as a child on one side of a veth pair while the test sends frames from the other; the test must
 * see the listening note before it sends. Saved captures are read back through libpcap, so the
 * written format is judged by an independent reader.
 */
#include "tools/decode/live_capture.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "ear/capture/bpf_program.h"
#include "ear/capture/bpf_record.h"
#include "ear/testing/frames.h"
#include "platform/linux/network/testing/private_network.h"

namespace vek::tools {
namespace {

using ear::testing::Bytes;
using ear::testing::captureBuffer;
using ear::testing::tcpFrame;

// The process id keeps test runs at the same time apart. Nothing is created here; the caller
// removes the file.
std::filesystem::path tempPath(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("vek-live-" + std::to_string(::getpid()) + "-" + name);
}

// The records of a pcap file, with the file's link type and snapshot length.
struct PcapContents {
  // Stays -1 when the file cannot be opened, so that the checks on it fail.
  int linkType = -1;
  int snapLength = -1;
  std::vector<ear::BPFRecord> records;
};

PcapContents readPcap(const std::filesystem::path& path) {
  PcapContents contents;
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = ::pcap_open_offline(path.c_str(), error);
  if (pcap == nullptr) {
    ADD_FAILURE() << error;
    return contents;
  }
  contents.linkType = ::pcap_datalink(pcap);
  contents.snapLength = ::pcap_snapshot(pcap);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  // Anything but 1 ends the loop, a read error as well as the end of the file, so a damaged file
  // shows up as missing records. libpcap reuses the memory behind data on the next call, hence the
  // copy of the bytes.
  while (::pcap_next_ex(pcap, &header, &data) == 1) {
    contents.records.push_back({static_cast<std::int32_t>(header->ts.tv_sec),
                                static_cast<std::int32_t>(header->ts.tv_usec), header->caplen, header->len,
                                Bytes(data, data + header->caplen)});
  }
  ::pcap_close(pcap);
  return contents;
}

// A capture device that hands out scripted buffers, then nothing (a short read
// time-out) for ever. After the script it can raise a signal at the whole process,
// as Ctrl-C would, or fail its reads.
class ScriptedSyscalls : public ear::BPFSyscalls {
 public:
  std::vector<Bytes> buffers;
  std::optional<int> signalAfterScript;
  int readErrorAfterScript = 0;
  // An errno value for attaching to the interface; 0 lets it succeed.
  int interfaceError = 0;

  // A made-up number. The close below does nothing, so a real descriptor 3 of the test process is
  // left alone.
  int openDevice(int) override { return 3; }
  int ioctl(int, std::uint32_t request, void* arg) override {
    using namespace ear::BPFIoctl;
    auto* word = static_cast<std::uint32_t*>(arg);
    if (request == BIOCSETIF.code && interfaceError != 0) {
      errno = interfaceError;
      return -1;
    }
    // These requests read a value back through the argument: link type 1 is Ethernet, and the
    // buffer length is 256 KiB. The remaining requests just succeed and leave the argument
    // untouched.
    if (request == BIOCGDLT.code) *word = 1;
    if (request == BIOCGSEESENT.code) *word = 0;
    if (request == BIOCGBLEN.code) *word = 262144;
    return 0;
  }
  ssize_t read(int, std::uint8_t* buffer, std::size_t size) override {
    const std::lock_guard lock(mutex_);
    if (next_ < buffers.size()) {
      const Bytes& out = buffers[next_++];
      std::memcpy(buffer, out.data(), std::min(size, out.size()));
      return static_cast<ssize_t>(out.size());
    }
    if (readErrorAfterScript != 0) {
      errno = readErrorAfterScript;
      return -1;
    }
    // Raised from inside a read, when the stopper has already blocked the signals and listens on
    // its signalfd; sent before that, the signal would end the test program. Once is enough, since
    // later reads only wait for the stop to take effect.
    if (signalAfterScript && !raised_) {
      raised_ = true;
      ::kill(::getpid(), *signalAfterScript);
    }
    // An empty read makes readLiveBuffers look at the stop flag and read again. The pause keeps
    // that loop from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  }
  void close(int) override {}

 private:
  std::mutex mutex_;
  std::size_t next_ = 0;
  bool raised_ = false;
};

struct LiveRun {
  std::optional<std::string> failure;
  std::vector<Bytes> delivered;
  std::string notes;
};

LiveRun runLive(const LiveCapture& live, std::shared_ptr<ScriptedSyscalls> sys) {
  LiveRun run;
  std::ostringstream notes;
  // Each buffer is copied, because the span points into memory that readLiveBuffers releases
  // before its next read.
  const auto read = readLiveBuffers(
      live, [&](std::span<const std::uint8_t> buffer) { run.delivered.emplace_back(buffer.begin(), buffer.end()); },
      std::move(sys), notes);
  if (!read) run.failure = read.error();
  run.notes = notes.str();
  return run;
}

std::vector<ear::BPFRecord> records(const std::vector<Bytes>& buffers) {
  std::vector<ear::BPFRecord> all;
  for (const auto& buffer : buffers) {
    // A buffer cut in the middle of a record would count as malformed, so this also checks where
    // the last buffer ends.
    auto walked = ear::BPFRecordWalker::walk(buffer);
    EXPECT_FALSE(walked.malformed);
    for (auto& record : walked.records) all.push_back(std::move(record));
  }
  return all;
}

TEST(LiveCapture, StopsAfterTheCountAndSavesWhatItDelivered) {
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < 6; ++i) frames.push_back(tcpFrame(60 + i));
  auto sys = std::make_shared<ScriptedSyscalls>();
  // Three records in each buffer and a count of 4: the first buffer goes out whole and leaves 1
  // wanted, so the second is cut after its first record.
  sys->buffers = {captureBuffer(std::span(frames).first(3)), captureBuffer(std::span(frames).subspan(3))};
  const auto pcapPath = tempPath("count.pcap");

  const LiveRun run = runLive({.interface = "vek-test0", .count = 4, .writePath = pcapPath}, sys);
  EXPECT_EQ(run.failure, std::nullopt);
  EXPECT_EQ(run.notes, "vek-ear-decode: listening on vek-test0\n");
  ASSERT_EQ(run.delivered.size(), 2u);
  // The last buffer is cut right after the fourth record.
  const auto delivered = records(run.delivered);
  ASSERT_EQ(delivered.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(delivered[i].frame, frames[i]);
  // 18 bytes of record header come before the frame, and the cut falls on the frame's last byte,
  // without any padding that follows it.
  EXPECT_EQ(run.delivered[1].size(), 18 + frames[3].size());

  const PcapContents saved = readPcap(pcapPath);
  // Removed before the checks, so that a failed one leaves no file behind.
  std::filesystem::remove(pcapPath);
  EXPECT_EQ(saved.linkType, DLT_EN10MB);
  EXPECT_EQ(saved.snapLength, 1024);
  EXPECT_EQ(saved.records, delivered);
}

TEST(LiveCapture, EndsCleanlyOnSignalsAndTime) {
  const Bytes frame = tcpFrame(60);
  struct Case {
    const char* name;
    std::optional<int> signal;
    std::optional<double> seconds;
  };
  // With a signal, the read after the script raises it. With the time limit no signal comes, and
  // the stopper's deadline passes after about five empty reads of 20 ms.
  const Case cases[] = {
      {"SIGINT", SIGINT, std::nullopt},
      {"SIGTERM", SIGTERM, std::nullopt},
      {"time limit", std::nullopt, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sys = std::make_shared<ScriptedSyscalls>();
    sys->buffers = {captureBuffer(std::span(&frame, 1))};
    sys->signalAfterScript = c.signal;
    const LiveRun run = runLive({.interface = "vek-test0", .seconds = c.seconds}, sys);
    EXPECT_EQ(run.failure, std::nullopt);
    // Only the scripted buffer arrives; the empty reads that follow are not handed to the sink.
    EXPECT_EQ(run.delivered.size(), 1u);
    // The signals are the program's own again, not left blocked.
    sigset_t blocked;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    EXPECT_FALSE(sigismember(&blocked, SIGINT));
    EXPECT_FALSE(sigismember(&blocked, SIGTERM));
  }
}

TEST(LiveCapture, ReportsDeviceFailures) {
  auto unknown = std::make_shared<ScriptedSyscalls>();
  // The error comes from the device's setup, so the run ends before it listens; ENXIO is 6 on
  // Linux.
  unknown->interfaceError = ENXIO;
  EXPECT_EQ(runLive({.interface = "vek-nosuch0"}, unknown).failure,
            "vek-nosuch0: ioctlFailed(\"BIOCSETIF\", errno: 6)");

  auto failing = std::make_shared<ScriptedSyscalls>();
  // The script is empty, so the first read fails. Nothing has stopped the capture at that point,
  // which makes it an error and not a normal end.
  failing->readErrorAfterScript = EIO;
  EXPECT_EQ(runLive({.interface = "vek-test0"}, failing).failure, "vek-test0: readFailed(errno: 5)");

  auto fine = std::make_shared<ScriptedSyscalls>();
  // The file is opened before the first read, so the error comes at once; the time limit only
  // bounds the run if opening should succeed. The text must start with the path, and a run without
  // an error gives an empty text, which fails too.
  EXPECT_EQ(runLive({.interface = "vek-test0", .seconds = 0.05, .writePath = "/nonexistent/dir/x.pcap"}, fine)
                .failure.value_or("")
                .find("/nonexistent/dir/x.pcap"),
            0u);
}

// --- The tool itself, capturing on a veth pair in a namespace of the test's own. ---

// vek-ear-decode running as a child, with its standard output and error piped here.
class ToolProcess {
 public:
  explicit ToolProcess(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    // After a failure here the descriptors of the object stay -1, so later reads report the end at
    // once and the destructor has nothing to kill.
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    // The child puts the pipes in place of its output and becomes the tool. If execv returns, it
    // leaves through _exit, which skips the exit handlers and buffered output inherited from the
    // test program.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(VEK_DECODE_TOOL)};
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(VEK_DECODE_TOOL, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Only the read ends stay open in this process. With a write end left open here, reading would
    // never come to an end after the tool exits.
    out_ = out[0];
    err_ = err[0];
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  // Ends and reaps a child that finish has not collected, so a test that returns early on a failed
  // ASSERT leaves no tool running.
  ~ToolProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Waits for a line on standard error (true) or its end (false).
  bool awaitNote(std::string_view text) {
    std::string seen;
    char c = 0;
    // Reads single bytes and returns as soon as the text is complete. It therefore does not wait
    // for the rest of the line, which stays in the pipe.
    while (::read(err_, &c, 1) == 1) {
      seen.push_back(c);
      if (seen.find(text) != std::string::npos) return true;
    }
    ADD_FAILURE() << "standard error: " << seen;
    return false;
  }
  // The next line of standard output, without its line feed; empty at the end.
  std::string line() {
    std::string text;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }
  // The rest of standard output, line by line, and the exit status.
  std::pair<std::vector<std::string>, int> finish() {
    std::vector<std::string> lines;
    // The output is drained before waiting for the exit: a child blocked on a full pipe would
    // never exit. An empty line would end this loop just as the end of output does.
    for (std::string text; !(text = line()).empty();) lines.push_back(text);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped and its number may be used again, so the destructor must not signal it.
    pid_ = -1;
    // A tool ended by a signal gives -1, which no exit status can equal.
    return {lines, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
  void signal(int number) const { ::kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

class LiveDecodeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto network = platform::testing::PrivateNetwork::create();
    // A skip in SetUp also skips the test body, so the tests can use network_ and peer_ without
    // checking them.
    if (!network) GTEST_SKIP() << "no private network for a real capture: " << network.error();
    network_ = std::move(*network);
    auto peer = platform::testing::FrameSender::open(platform::testing::PrivateNetwork::peerSide);
    ASSERT_TRUE(peer) << peer.error();
    peer_.emplace(std::move(*peer));
  }

  // Declared before peer_ and so destroyed after it: the sender closes while its network still
  // exists.
  std::unique_ptr<platform::testing::PrivateNetwork> network_;
  std::optional<platform::testing::FrameSender> peer_;
};

// Exceptions are off, so text that is not JSON gives a discarded value instead of throwing.
base::JSON parsed(const std::string& line) { return base::JSON::parse(line, nullptr, false); }

TEST_F(LiveDecodeTool, PrintsAndSavesTheFramesItCaptures) {
  using namespace ear::testing;
  const auto pcapPath = tempPath("tool.pcap");
  ToolProcess tool({"--live", platform::testing::PrivateNetwork::captureSide, "--count", "3", "--write", pcapPath});
  // A frame sent before the tool listens would be missed, and the wait for the third record would
  // not end.
  ASSERT_TRUE(tool.awaitNote("listening on"));
  // The filter refuses the second frame, so the count of 3 is met by the frames at indexes 0, 2
  // and 3, and the last one must not appear.
  const std::vector<Bytes> sent = {
      Frame().ethernet(macBroadcast, macA, 0x0806).arp().bytes(),
      Frame().ethernet(macB, macA, 0x0800).ipv4({.proto = 17}).udp({.dstPort = 8080}).bytes(),  // refused
      Frame().ethernet(macB, macA, 0x0800).ipv4().tcp({.dstPort = 502}).bytes(),
      Frame().ethernet(macA, macB, 0x0800).ipv4().tcp({.srcPort = 502, .dstPort = 49152, .flags = 0x12}).bytes(),
      Frame().ethernet(macBroadcast, macB, 0x0806).arp().bytes(),  // after the count
  };
  for (const auto& frame : sent) ASSERT_TRUE(peer_->send(frame));
  const auto [lines, status] = tool.finish();
  EXPECT_EQ(status, 0);

  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> kinds = {"arp", "ipv4", "ipv4"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    const auto line = parsed(lines[i]);
    EXPECT_TRUE(line.contains("ts"));
    EXPECT_EQ(line.value("len", 0), static_cast<int>(sent[i == 0 ? 0 : i + 1].size()));
    EXPECT_EQ(line["frame"]["net"].value("kind", ""), kinds[i]);
  }
  const auto summary = parsed(lines[3]);
  // The default of -1 makes a missing count fail.
  EXPECT_EQ(summary["summary"].value("frames", -1), 3);

  const PcapContents saved = readPcap(pcapPath);
  std::filesystem::remove(pcapPath);
  ASSERT_EQ(saved.records.size(), 3u);
  EXPECT_EQ(saved.records[0].frame, sent[0]);
  EXPECT_EQ(saved.records[1].frame, sent[2]);
  EXPECT_EQ(saved.records[2].frame, sent[3]);
}

TEST_F(LiveDecodeTool, CtrlCEndsItWithTheSummary) {
  ToolProcess tool({"--live", platform::testing::PrivateNetwork::captureSide});
  ASSERT_TRUE(tool.awaitNote("listening on"));
  ASSERT_TRUE(peer_->send(ear::testing::tcpFrame(60)));
  // The frame's line shows the capture is under way.
  EXPECT_TRUE(parsed(tool.line()).contains("ts"));
  // Sent only after the frame's line was read; an earlier signal could end the capture before the
  // frame arrived.
  tool.signal(SIGINT);
  const auto [lines, status] = tool.finish();
  EXPECT_EQ(status, 0);
  // The frame's line has already been taken from the pipe, so only the summary is left.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parsed(lines[0])["summary"].value("frames", -1), 1);
}

// The flow table counts wire frames: a bulk transfer the kernel merges into 64 KB
// packets (the peer's segmentation offload on a veth pair) counts as the segments the
// sender sent.
TEST_F(LiveDecodeTool, FlowsCountTheSendersSegmentsWhenTheKernelMergesThem) {
  using platform::testing::PeerHost;
  auto host = PeerHost::create(*network_);
  ASSERT_TRUE(host) << host.error();
  ToolProcess tool({"--live", platform::testing::PrivateNetwork::captureSide, "--flows"});
  ASSERT_TRUE(tool.awaitNote("listening on"));
  const auto sent = (*host)->sendTCP(false, 502, 2'000'000);
  ASSERT_TRUE(sent) << sent.error();
  // What is queued reaches the tool within its one-second read time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  tool.signal(SIGINT);
  const auto [lines, status] = tool.finish();
  EXPECT_EQ(status, 0);

  std::optional<std::int64_t> packets;
  for (const auto& text : lines) {
    const auto line = parsed(text);
    // Picks the direction from the peer to port 502; the answers form a flow of their own, with
    // 502 as the source port.
    if (line.value("srcIP", "") == PeerHost::peerIPv4 && line.value("dstPort", 0) == 502) {
      packets = line.value("packets", std::int64_t{0});
    }
  }
  ASSERT_TRUE(packets) << "no flow of the transfer";
  const double segments = static_cast<double>(sent->segments);
  // Counted as merged 64 KB packets, 2,000,000 bytes would give about 31. With segments of about
  // 1,450 bytes the sender makes some 1,380, and one percent of that allows a difference of about
  // 14.
  EXPECT_NEAR(static_cast<double>(*packets), segments, segments / 100);
}

}  // namespace
}  // namespace vek::tools
