/*
 * Tests the Linux version of the BPF system-call seam from the bottom up. The first tests make
 * bare ioctl and read calls on one descriptor and check error numbers and settings; later ones run
 * whole captures through a BPFDevice on one end of a veth pair while frames or TCP transfers come
 * from the other end. One table of frames with their expected verdicts serves the capture tests
 * and a comparison with tcpdump. Two wrappers around the real seam add what a device does not
 * show: the order of reads and closes, and the offload counters. Tests skip when packet sockets, a
 * private network or a needed tool cannot be had.
 */
#include "platform/linux/capture/linux_bpf_syscalls.h"

#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ear/capture/bpf_device.h"
#include "ear/capture/bpf_program.h"
#include "ear/client/live_ear_counters.h"
#include "ear/testing/frames.h"
#include "platform/capture.h"
#include "platform/linux/network/testing/private_network.h"

namespace vek::platform {
namespace {

using namespace ear::BPFIoctl;
using ear::BPFDevice;
using ear::BPFError;
using ear::BPFRecord;
using ear::testing::Bytes;
using ear::testing::Frame;
using ear::testing::macA;
using ear::testing::macB;
using ear::testing::macBroadcast;
using testing::FrameSender;
using testing::PrivateNetwork;

// The error number of a failed call, 0 for a success.
int outcome(long result) { return result == 0 ? 0 : errno; }

// Copies at most the size of the request's bytes and adds no terminator. RefusesWhatBPFRefuses
// depends on that to hand over a name that has no end.
ear::BPFArgs::InterfaceRequest interfaceRequest(std::string_view name) {
  ear::BPFArgs::InterfaceRequest request;
  std::memcpy(request.bytes, name.data(), std::min(name.size(), sizeof(request.bytes)));
  return request;
}

// A device of the real seam, not bound to anything. Packet sockets need CAP_NET_RAW.
class LinuxBPFSyscallsTest : public ::testing::Test {
 protected:
  // Only a lack of permission skips; another failure to open is a test failure.
  void SetUp() override {
    fd_ = sys_.openDevice(0);
    if (fd_ < 0 && (errno == EPERM || errno == EACCES)) GTEST_SKIP() << "packet sockets need CAP_NET_RAW (run as root)";
    ASSERT_GE(fd_, 0) << std::strerror(errno);
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp too, when there may be no
    // descriptor to close.
    if (fd_ >= 0) sys_.close(fd_);
  }

  // Gives the error number instead of -1, so a test can compare a refusal directly with the errno
  // it expects.
  int request(const Request& r, void* arg) { return outcome(sys_.ioctl(fd_, r.code, arg)); }
  // Binds to the loopback interface, which every namespace has; the reject-all filter
  // keeps its traffic out.
  void bindLoopback() {
    auto lo = interfaceRequest("lo");
    // A fatal assertion leaves only this helper: the calling test goes on and fails at its next
    // step.
    ASSERT_EQ(request(BIOCSETIF, &lo), 0) << std::strerror(errno);
  }

  LinuxBPFSyscalls sys_;
  int fd_ = -1;
};

// Each row is a call that has to fail, so none of them binds the descriptor or changes its
// settings, and the rows that say "before binding" hold wherever they stand in the table.
TEST_F(LinuxBPFSyscallsTest, RefusesWhatBPFRefuses) {
  auto unknown = interfaceRequest("vek-nosuch0");
  auto empty = interfaceRequest("");
  auto unterminated = interfaceRequest("abcdefghijklmnopqrstuvwxyz");
  std::uint32_t word = 0;
  // A million microseconds is the first value that is no longer a fraction of a second; 999,999
  // would be the last.
  ear::BPFArgs::Timeout tooManyMicroseconds{.seconds = 1, .microseconds = 1'000'000};
  ear::BPFArgs::Timeout negative{.seconds = -1, .microseconds = 0};
  // The pointer is a good one, so the refusal can only come from the count of 0.
  ear::BPFArgs::Program none{.count = 0, .instructions = ear::BPFProgram::instructions.data()};
  // Every row is a plain return instruction, so nothing but the number of rows, one more than 512,
  // can be the reason for the refusal.
  std::vector<ear::BPFInsn> long513(513, ear::BPFInsn{0x6, 0, 0, 0});
  ear::BPFArgs::Program tooLong{.count = 513, .instructions = long513.data()};
  // Jumps past its own end: the kernel's check refuses it.
  const ear::BPFInsn outOfRange[] = {{0x15, 5, 0, 0}, {0x6, 0, 0, 0}};
  ear::BPFArgs::Program broken{.count = 2, .instructions = outOfRange};

  struct Case {
    const char* name;
    std::uint32_t code;
    void* arg;
    int error;
  };
  const Case cases[] = {
      {"unknown request", 0x1234, &word, EINVAL},
      {"unknown request, no argument", 0x1234, nullptr, EINVAL},
      {"missing argument", BIOCGBLEN.code, nullptr, EFAULT},
      {"link type before binding", BIOCGDLT.code, &word, EINVAL},
      {"promiscuous before binding", BIOCPROMISC.code, nullptr, EINVAL},
      {"unknown interface", BIOCSETIF.code, &unknown, ENXIO},
      {"empty interface name", BIOCSETIF.code, &empty, ENXIO},
      {"interface name without its end", BIOCSETIF.code, &unterminated, ENXIO},
      {"time-out with a million microseconds", BIOCSRTIMEOUT.code, &tooManyMicroseconds, EINVAL},
      {"negative time-out", BIOCSRTIMEOUT.code, &negative, EINVAL},
      {"empty program", BIOCSETF.code, &none, EINVAL},
      {"program over 512 rows", BIOCSETF.code, &tooLong, EINVAL},
      {"program jumping out of itself", BIOCSETF.code, &broken, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(sys_.ioctl(fd_, c.code, c.arg)), c.error);
  }

  // The buffer has the length a read must ask for. With another size the read could fail with
  // EINVAL for its length, and the missing binding would go untested.
  std::vector<std::uint8_t> buffer(LinuxBPFSyscalls::defaultBufferLength);
  EXPECT_EQ(outcome(sys_.read(fd_, buffer.data(), buffer.size())), ENXIO) << "read before binding";
  // A number far from the open descriptor, standing for one the seam did not hand out.
  EXPECT_EQ(outcome(sys_.ioctl(fd_ + 1000, BIOCGBLEN.code, &word)), EBADF);
  EXPECT_EQ(outcome(sys_.read(fd_ + 1000, buffer.data(), buffer.size())), EBADF);
}

// BIOCSBLEN writes the length it granted back into its argument, and BIOCGBLEN has to report the
// same. Binding then freezes the length.
TEST_F(LinuxBPFSyscallsTest, BufferLengthIsClampedAndFixedOnceBound) {
  std::uint32_t length = 0;
  ASSERT_EQ(request(BIOCGBLEN, &length), 0);
  EXPECT_EQ(length, LinuxBPFSyscalls::defaultBufferLength);

  // Pairs of asked and granted: 0 is raised to the minimum, 1 << 30 is cut to the maximum, and
  // values between pass unchanged. The last row must stay last or the checks after binding must
  // change with it, since they expect its 100000 to be still in force.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, LinuxBPFSyscalls::minBufferLength},
      {262144, 262144},
      {1U << 30, LinuxBPFSyscalls::maxBufferLength},
      {100000, 100000},
  };
  for (const auto& [asked, granted] : cases) {
    SCOPED_TRACE(asked);
    std::uint32_t value = asked;
    ASSERT_EQ(request(BIOCSBLEN, &value), 0);
    EXPECT_EQ(value, granted);
    ASSERT_EQ(request(BIOCGBLEN, &length), 0);
    EXPECT_EQ(length, granted);
  }

  bindLoopback();
  // A length that would be granted before binding, so the EINVAL is due to the binding alone. The
  // length read next shows that the refused call changed nothing.
  std::uint32_t later = 8192;
  EXPECT_EQ(request(BIOCSBLEN, &later), EINVAL);
  ASSERT_EQ(request(BIOCGBLEN, &length), 0);
  EXPECT_EQ(length, 100000u);
  // A read asks for exactly the buffer length.
  std::vector<std::uint8_t> buffer(8192);
  EXPECT_EQ(outcome(sys_.read(fd_, buffer.data(), buffer.size())), EINVAL);
}

TEST_F(LinuxBPFSyscallsTest, SeeSentReadsBackWhatTheKernelDoes) {
  // 99 is neither answer, so a call that reports success without writing the flag is caught. It is
  // put back before each later read for the same reason.
  std::uint32_t flag = 99;
  ASSERT_EQ(request(BIOCGSEESENT, &flag), 0);
  EXPECT_EQ(flag, 1u) << "BPF delivers sent frames until told otherwise";
  // Starting from the default of 1, each of the three values is a change, so both directions are
  // tried and the return to 0 as well.
  for (const std::uint32_t value : {0u, 1u, 0u}) {
    SCOPED_TRACE(value);
    std::uint32_t set = value;
    ASSERT_EQ(request(BIOCSSEESENT, &set), 0);
    flag = 99;
    ASSERT_EQ(request(BIOCGSEESENT, &flag), 0);
    EXPECT_EQ(flag, value);
  }
}

TEST(DataLinkType, MapsLinuxLinkTypes) {
  // Ethernet and loopback share 1, and a link without a header gives 12. The last two rows show
  // numbers handed through as they are: ARPHRD_IEEE80211 is itself 801.
  const std::pair<std::uint16_t, std::uint32_t> cases[] = {
      {ARPHRD_ETHER, 1}, {ARPHRD_LOOPBACK, 1}, {ARPHRD_NONE, 12}, {ARPHRD_PPP, ARPHRD_PPP}, {ARPHRD_IEEE80211, 801},
  };
  for (const auto& [hardware, dlt] : cases) {
    SCOPED_TRACE(hardware);
    EXPECT_EQ(dataLinkType(hardware), dlt);
  }
}

// The same request fails with EINVAL on an unbound descriptor; binding is what gives it a link
// type to report.
TEST_F(LinuxBPFSyscallsTest, LoopbackIsEthernetFramed) {
  bindLoopback();
  std::uint32_t dlt = 0;
  ASSERT_EQ(request(BIOCGDLT, &dlt), 0);
  EXPECT_EQ(dlt, 1u);
}

// --- Capture for real, on a veth pair in a namespace of the test's own. ---

struct Injected {
  const char* name;
  Bytes bytes;
  // The verdict expected of the filter, written by hand. The capture tests and the tcpdump
  // comparison both check against it, so a change to the filter's expression may need a change
  // here.
  bool accepted;
};

// One frame of every kind the filter decides on, each different from the others.
std::vector<Injected> frameTable() {
  using ear::testing::ARPFields;
  using ear::testing::IPv4Fields;
  using ear::testing::IPv6Fields;
  using ear::testing::TCPFields;
  using ear::testing::UDPFields;
  constexpr std::uint16_t ipv4 = 0x0800, ipv6 = 0x86DD, arp = 0x0806, tagged = 0x8100;
  constexpr std::uint16_t ack = 0x10, push = 0x08, syn = 0x02;
  // Other tests rely on positions in this table. The first three rows must be accepted, because
  // LeavesOutFramesTheHostSends uses them by index, and the last must be the accepted 1500-byte
  // frame, because DeliversExactlyWhatTheFilterAccepts looks for it at the back. Its payload is
  // 1500 - 54 = 1446 bytes, after 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP header. The
  // fragment offset of 185 counts units of 8 bytes, so that piece starts 1480 bytes into its
  // packet.
  return {
      {"ARP", Frame().ethernet(macBroadcast, macA, arp).arp().bytes(), true},
      {"Modbus/TCP to 502",
       Frame().ethernet(macB, macA, ipv4).ipv4().tcp({.dstPort = 502, .flags = ack | push}).payload(12, 0x01).bytes(),
       true},
      {"TCP to 8080", Frame().ethernet(macB, macA, ipv4).ipv4().tcp({.dstPort = 8080, .flags = ack}).bytes(), true},
      {"UDP to 8080", Frame().ethernet(macB, macA, ipv4).ipv4({.proto = 17}).udp({.dstPort = 8080}).payload(8).bytes(),
       false},
      {"UDP from 9600",
       Frame().ethernet(macB, macA, ipv4).ipv4({.proto = 17}).udp({.srcPort = 9600, .dstPort = 40000}).payload(8).bytes(),
       true},
      {"TCP SYN to an unlisted port",
       Frame().ethernet(macB, macA, ipv4).ipv4().tcp({.dstPort = 5555, .flags = syn}).bytes(), true},
      {"TCP ACK to an unlisted port",
       Frame().ethernet(macB, macA, ipv4).ipv4().tcp({.dstPort = 5555, .flags = ack}).bytes(), false},
      {"non-first fragment of a segment to 502",
       Frame()
           .ethernet(macB, macA, ipv4)
           .ipv4({.flags = 0, .fragmentOffset = 185})
           .tcp({.dstPort = 502, .flags = syn})
           .bytes(),
       false},
      {"IPv6 TCP SYN", Frame().ethernet(macB, macA, ipv6).ipv6().tcp({.dstPort = 5555, .flags = syn}).bytes(), true},
      {"VLAN-tagged ARP", Frame().ethernet(macBroadcast, macA, tagged).vlan(5, arp).arp().bytes(), false},
      {"1500-byte Modbus/TCP",
       Frame()
           .ethernet(macB, macA, ipv4)
           .ipv4()
           .tcp({.srcPort = 502, .dstPort = 49999, .flags = ack})
           .payload(1500 - 54, 0x5A)
           .bytes(),
       true},
  };
}

// Keeps the table's order, so captured frames can be compared with the result index by index.
std::vector<Bytes> acceptedFrames(const std::vector<Injected>& table) {
  std::vector<Bytes> accepted;
  for (const auto& frame : table) {
    if (frame.accepted) accepted.push_back(frame.bytes);
  }
  return accepted;
}

// Reads until `want` records have come, giving up after a few reads in a row that
// bring nothing (each waits out the device's time-out).
std::vector<BPFRecord> readRecords(BPFDevice& device, std::size_t want) {
  std::vector<BPFRecord> records;
  // A read delivers a whole buffer, so the result can hold more than `want` records. Callers
  // therefore check for the exact number.
  for (int idle = 0; records.size() < want && idle < 5;) {
    auto walked = device.readRecords();
    if (!walked) {
      ADD_FAILURE() << walked.error().text();
      break;
    }
    EXPECT_FALSE(walked->malformed);
    // Only empty reads in a row count. A read that brings something starts the count again, so a
    // slow trickle of frames is not given up on.
    idle = walked->records.empty() ? idle + 1 : 0;
    for (auto& record : walked->records) records.push_back(std::move(record));
  }
  return records;
}

class CaptureOnVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    auto network = PrivateNetwork::create();
    // An environment that cannot make the network skips the test, but once the network exists a
    // sender that will not open is a failure.
    if (!network) GTEST_SKIP() << "no private network for a real capture: " << network.error();
    network_ = std::move(*network);
    auto peer = FrameSender::open(PrivateNetwork::peerSide);
    ASSERT_TRUE(peer) << peer.error();
    peer_.emplace(std::move(*peer));
  }

  // Declared before the sender, so it is destroyed after it. A device made in a test body is gone
  // before either.
  std::unique_ptr<PrivateNetwork> network_;
  std::optional<FrameSender> peer_;
};

// The device is set up before the first frame is sent, since a capture holds only what arrives
// after it began.
TEST_F(CaptureOnVeth, DeliversExactlyWhatTheFilterAccepts) {
  BPFDevice device(defaultBPFSyscalls());
  ASSERT_TRUE(device.setup(PrivateNetwork::captureSide));
  EXPECT_EQ(device.seeSent(), 0u);

  const auto table = frameTable();
  const auto before = std::chrono::system_clock::now();
  for (const auto& frame : table) {
    SCOPED_TRACE(frame.name);
    ASSERT_TRUE(peer_->send(frame.bytes)) << std::strerror(errno);
  }
  const auto expected = acceptedFrames(table);
  const auto records = readRecords(device, expected.size());
  const auto after = std::chrono::system_clock::now();

  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& sent = expected[i];
    // Frames longer than the snap length come back cut: of the 1500-byte frame 1024 bytes are
    // kept, while its original length still says 1500.
    const std::size_t kept = std::min<std::size_t>(sent.size(), ear::BPFProgram::snapLength);
    EXPECT_EQ(records[i].captureLength, static_cast<std::int64_t>(kept));
    EXPECT_EQ(records[i].originalLength, static_cast<std::int64_t>(sent.size()));
    EXPECT_EQ(records[i].frame, Bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(kept)));
    const auto captured = ear::captureInstant(records[i].seconds, records[i].microseconds);
    // Record times have whole microseconds, so the start is rounded down to match. Otherwise a
    // frame captured in the same microsecond as `before` could seem to come earlier: .123456
    // against .1234567. The upper bound needs no rounding, because cutting a time short only makes
    // it earlier.
    EXPECT_GE(captured, std::chrono::floor<std::chrono::microseconds>(before));
    EXPECT_LE(captured, after);
  }
  // Spells the snap length out in numbers, where the loop above would follow whatever value the
  // constant has.
  EXPECT_EQ(records.back().captureLength, 1024);
  EXPECT_EQ(records.back().originalLength, 1500);

  // Received counts every frame the device saw, the ones the filter refused too.
  const auto stats = device.stats();
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(*stats, (ear::BPFStats{.received = static_cast<std::uint32_t>(table.size()), .dropped = 0}));
  // Counted across reads of the kernel's counters, which reset on every read.
  EXPECT_EQ(device.stats().value(), *stats);
}

TEST_F(CaptureOnVeth, LeavesOutFramesTheHostSends) {
  auto own = FrameSender::open(PrivateNetwork::captureSide);
  ASSERT_TRUE(own) << own.error();
  BPFDevice device(std::make_shared<LinuxBPFSyscalls>());
  ASSERT_TRUE(device.setup(PrivateNetwork::captureSide));

  // The filter takes all three frames used here, so the middle one can be missing only because of
  // its direction.
  const auto table = frameTable();
  // Sent out of the capturing interface, between two frames that come in on it.
  ASSERT_TRUE(peer_->send(table[0].bytes));
  ASSERT_TRUE(own->send(table[1].bytes));
  ASSERT_TRUE(peer_->send(table[2].bytes));

  // The frame sent last comes in after the host's own, so once it is here the host's frame has had
  // its turn and was left out, not just late.
  const auto records = readRecords(device, 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].frame, table[0].bytes);
  EXPECT_EQ(records[1].frame, table[2].bytes);
  const auto stats = device.stats();
  ASSERT_TRUE(stats) << stats.error().text();
  // The host's own frame is missing from the count too, unlike a frame that came in and was
  // refused by the filter.
  EXPECT_EQ(stats->received, 2u);
}

// A busy link that carries nothing the filter takes: nothing is delivered, but the
// frames the device saw keep the status from calling the capture stalled; once the
// link falls quiet, it is.
TEST_F(CaptureOnVeth, ABusyLinkWithNoMatchingTrafficIsNotAStall) {
  BPFDevice device(defaultBPFSyscalls());
  ASSERT_TRUE(device.setup(PrivateNetwork::captureSide));
  const auto table = frameTable();
  // Any refused row will do; the first is the UDP frame to 8080.
  const auto refused = std::find_if(table.begin(), table.end(), [](const Injected& frame) { return !frame.accepted; });
  ASSERT_NE(refused, table.end());

  ear::EarStallDetector stall;
  constexpr int busySeconds = 20, framesASecond = 10;
  // Seconds are only numbers given to the detector, so the loop does not sleep. It runs 21 times,
  // from 0 to 20, and the count reaches 10 after the first round and 210 after the last.
  for (int second = 0; second <= busySeconds; ++second) {
    SCOPED_TRACE(second);
    for (int i = 0; i < framesASecond; ++i) ASSERT_TRUE(peer_->send(refused->bytes)) << std::strerror(errno);
    const auto stats = device.stats();
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->received, static_cast<std::uint32_t>((second + 1) * framesASecond));
    EXPECT_FALSE(stall.observe(stats->received, 0, second));
  }
  // Confirms that the frames were really refused: the device counted them all, yet a read waits
  // out its time-out and brings no record.
  const auto walked = device.readRecords();
  ASSERT_TRUE(walked) << walked.error().text();
  EXPECT_TRUE(walked->records.empty());

  const auto quiet = device.stats();
  ASSERT_TRUE(quiet) << quiet.error().text();
  // The count last grew at second 20, and the quiet period is measured from there. One second
  // short of the limit is not yet a stall; the limit itself is.
  EXPECT_FALSE(stall.observe(quiet->received, 0, busySeconds + ear::EarStallDetector::defaultStallAfter - 1));
  EXPECT_TRUE(stall.observe(quiet->received, 0, busySeconds + ear::EarStallDetector::defaultStallAfter));
}

// Without immediate delivery a read gathers frames until its buffer is full or its
// time-out passes, so a burst comes back in as few buffers as it fits in.
TEST_F(CaptureOnVeth, AReadBatchesWhatIsQueuedIntoOneBuffer) {
  struct Case {
    const char* name;
    std::uint32_t bufferLength;
    std::size_t frameSize;
    // Records expected from each read in turn. The closing 0 is the read that timed out on an
    // empty queue, which is also what ends the reading loop.
    std::vector<std::size_t> perRead;
  };
  // 1000-byte frames take 1018 bytes, 1020 aligned: four fit in 4096 bytes.
  const Case cases[] = {
      {"all in one", 65536, 100, {7, 0}},
      {"as many as fit", 4096, 1000, {4, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxBPFSyscalls sys;
    const int fd = sys.openDevice(0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // BIOCSBLEN writes the granted length back here, and the read buffers below are sized from it
    // because a read must ask for exactly that length.
    std::uint32_t length = c.bufferLength, off = 0;
    auto name = interfaceRequest(PrivateNetwork::captureSide);
    ear::BPFArgs::Timeout timeout{.seconds = 0, .microseconds = 500'000};
    // A local copy of the filter's rows. The program holds only a pointer to them, so they have to
    // live until BIOCSETF has been called.
    auto rows = ear::BPFProgram::instructions;
    ear::BPFArgs::Program program{.count = static_cast<std::uint32_t>(rows.size()), .instructions = rows.data()};
    // The length has to be set before the interface, since binding fixes it. The filter comes
    // last: until then the reject-all filter keeps frames out, so nothing is queued under
    // half-made settings.
    ASSERT_EQ(outcome(sys.ioctl(fd, BIOCSBLEN.code, &length)), 0);
    ASSERT_EQ(outcome(sys.ioctl(fd, BIOCSETIF.code, &name)), 0);
    ASSERT_EQ(outcome(sys.ioctl(fd, BIOCSSEESENT.code, &off)), 0);
    ASSERT_EQ(outcome(sys.ioctl(fd, BIOCSRTIMEOUT.code, &timeout)), 0);
    ASSERT_EQ(outcome(sys.ioctl(fd, BIOCSETF.code, &program)), 0);

    std::vector<Bytes> frames;
    // Each frame gets an address of its own, so the comparison at the end would notice a swapped,
    // lost or repeated frame.
    for (std::size_t i = 0; i < 7; ++i) frames.push_back(ear::testing::tcpFrame(c.frameSize, macB + i));
    // The whole burst is sent before the first read, so how it splits over reads depends on the
    // buffer length and not on when the frames arrive.
    ASSERT_EQ(peer_->send(frames), frames.size());

    std::vector<std::size_t> perRead;
    std::vector<BPFRecord> records;
    // Runs until a read brings no record. With seven frames and a buffer for four, the reads bring
    // 4, 3 and 0.
    while (perRead.empty() || perRead.back() != 0) {
      std::vector<std::uint8_t> buffer(length);
      const ssize_t count = sys.read(fd, buffer.data(), buffer.size());
      ASSERT_GE(count, 0) << std::strerror(errno);
      auto walked = ear::BPFRecordWalker::walk(buffer, static_cast<std::size_t>(count));
      EXPECT_FALSE(walked.malformed);
      perRead.push_back(walked.records.size());
      for (auto& record : walked.records) records.push_back(std::move(record));
    }
    EXPECT_EQ(perRead, c.perRead);
    ASSERT_EQ(records.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(records[i].frame, frames[i]);
    sys.close(fd);
  }
}

TEST_F(CaptureOnVeth, SetupOnAnUnknownInterfaceFails) {
  BPFDevice device(defaultBPFSyscalls());
  EXPECT_EQ(device.setup("vek-nosuch0"), base::Unexpected(BPFError{BPFError::IoctlFailed{"BIOCSETIF", ENXIO}}));
  // A setup that fails partway leaves the device without a descriptor, so a read reports EBADF,
  // not the error of the failed setup.
  EXPECT_EQ(device.readRaw().error(), (BPFError{BPFError::ReadFailed{EBADF}}));
}

TEST_F(CaptureOnVeth, PromiscuousModeLastsAsLongAsTheDevice) {
  // The interface's promiscuity count; its PROMISC flag shows only what an administrator set.
  const std::string promiscuous =
      std::string("ip -d link show ") + PrivateNetwork::captureSide + " | grep -q 'promiscuity 1 '";
  // run gives the command's exit status, and grep -q exits with 0 on a match. The space after the
  // 1 in the pattern keeps counts such as 10 from matching.
  ASSERT_NE(network_->run(promiscuous), 0);
  {
    // The inner scope destroys the device before the last check, as only its end should take the
    // interface out of promiscuous mode.
    BPFDevice device(defaultBPFSyscalls());
    ASSERT_TRUE(device.setup(PrivateNetwork::captureSide, BPFDevice::defaultBufferSize, true));
    EXPECT_EQ(network_->run(promiscuous), 0);
  }
  EXPECT_NE(network_->run(promiscuous), 0);
}

TEST_F(CaptureOnVeth, ARemovedInterfaceEndsTheCapture) {
  BPFDevice device(defaultBPFSyscalls());
  ASSERT_TRUE(device.setup(PrivateNetwork::captureSide));
  // Deleting one end of a veth pair deletes both.
  ASSERT_EQ(network_->run(std::string("ip link del ") + PrivateNetwork::peerSide), 0);
  std::optional<BPFError> failure;
  // Allows for reads that still succeed before the removal shows, but for no more than five, so a
  // capture that never ends fails the test instead of hanging it.
  for (int read = 0; read < 5 && !failure; ++read) {
    auto buffer = device.readRaw();
    if (!buffer) failure = buffer.error();
  }
  EXPECT_EQ(failure, (BPFError{BPFError::ReadFailed{ENXIO}}));
}

// The real seam, with a record of what happened in which order and a gate that holds
// a finished read back from the device until the test lets it go.
class GatedSyscalls : public ear::BPFSyscalls {
 public:
  explicit GatedSyscalls(std::shared_ptr<ear::BPFSyscalls> inner) : inner_(std::move(inner)) {}

  int openDevice(int index) override { return inner_->openDevice(index); }
  int ioctl(int fd, std::uint32_t request, void* arg) override { return inner_->ioctl(fd, request, arg); }
  ssize_t read(int fd, std::uint8_t* buffer, std::size_t size) override {
    // Noted before the real call, so that a test can wait for the reader to get this far and then
    // act while the read is under way.
    note("read");
    const ssize_t count = inner_->read(fd, buffer, size);
    // Taking locks and storing events may change errno, and the caller looks at it after a failed
    // read. It is kept here and put back just before returning.
    const int error = errno;
    note(count == 0 ? "read timed out" : "read returned");
    std::unique_lock lock(mutex_);
    // Bounded, so that a close that waits for the read shows as a wrong order, not a hang.
    (void)changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    events_.push_back("read left");
    errno = error;
    return count;
  }
  void close(int fd) override {
    note("device closed");
    inner_->close(fd);
  }

  void note(std::string event) {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Searches all events so far, so one that came before the call counts and cannot be missed. The
  // wait has no limit: an event that never comes hangs the test.
  void waitFor(const std::string& event) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  void openGate() {
    const std::lock_guard lock(mutex_);
    // The gate is not closed again, so later reads pass without stopping.
    open_ = true;
    changed_.notify_all();
  }
  // Returns a copy made under the lock, which the caller can search while other threads go on
  // adding events.
  std::vector<std::string> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::shared_ptr<ear::BPFSyscalls> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> events_;
};

TEST_F(CaptureOnVeth, CloseDuringABlockedReadReturnsAtOnce) {
  const auto sys = std::make_shared<GatedSyscalls>(std::make_shared<LinuxBPFSyscalls>());
  BPFDevice device(sys);
  ASSERT_TRUE(device.setup(PrivateNetwork::captureSide));

  // Written by the reader thread without a lock, so it may be looked at only after the join.
  std::optional<base::Expected<std::vector<std::uint8_t>, BPFError>> result;
  std::thread reader([&] { result.emplace(device.readRaw()); });
  // Without this wait the close could come before the reader had started, and the test would try a
  // read on a closed device instead.
  sys->waitFor("read");
  device.close();
  sys->note("close returned");
  // The descriptor stays open for the read in flight.
  EXPECT_EQ(device.setup(PrivateNetwork::captureSide), base::Unexpected(BPFError{BPFError::NoFreeDevice{EBUSY}}));
  // Nothing arrives: the read ends by its time-out, on its own.
  sys->waitFor("read timed out");
  // Opened only after the close has returned and been noted. The read is thus held inside the seam
  // for the whole of the close, and a close that waited for it would show up in the order of
  // events.
  sys->openGate();
  reader.join();

  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->empty());
  const auto events = sys->events();
  // The position of the first such event, or the number of events if there is none. A missing
  // "device closed" would thus still pass as coming last, which is why its count is checked as
  // well.
  const auto at = [&](const char* event) { return std::find(events.begin(), events.end(), event) - events.begin(); };
  EXPECT_LT(at("close returned"), at("read left"));
  // The descriptor is closed once the read has left it. Closed earlier, its number could be reused
  // and the read could land on another file.
  EXPECT_LT(at("read left"), at("device closed"));
  EXPECT_EQ(std::count(events.begin(), events.end(), "device closed"), 1);
  EXPECT_EQ(device.readRaw().error(), (BPFError{BPFError::ReadFailed{EBADF}}));
}

// --- Packets the kernel merged: real TCP transfers across the pair, offload on. ---

// The real seam, remembering the descriptor it opened so that its offload counters
// can be read.
class CountedSyscalls : public ear::BPFSyscalls {
 public:
  // Keeps the result for offloadStats, which asks about the latest descriptor opened. Closing does
  // not reset it, so the counters should be read while the device is still open.
  int openDevice(int index) override { return fd_ = inner_.openDevice(index); }
  int ioctl(int fd, std::uint32_t request, void* arg) override { return inner_.ioctl(fd, request, arg); }
  ssize_t read(int fd, std::uint8_t* buffer, std::size_t size) override { return inner_.read(fd, buffer, size); }
  void close(int fd) override { inner_.close(fd); }
  std::optional<LinuxBPFSyscalls::OffloadStats> offloadStats() const { return inner_.offloadStats(fd_); }

 private:
  LinuxBPFSyscalls inner_;
  int fd_ = -1;
};

// The fields of one captured TCP segment, read from its headers.
struct Segment {
  std::uint32_t seq = 0;
  std::uint32_t payload = 0;  // from the IP length, whatever was captured
  std::uint8_t flags = 0;
  // Set for IPv4 only, as the IPv6 header has no such field.
  std::optional<std::uint16_t> ipv4Id;
  bool lengthsAgree = false;  // the IP length fields match the record's original length
  // Stays true for IPv6, which has no header checksum, so the test can check it for every segment.
  bool ipv4ChecksumGood = true;
  std::optional<bool> tcpChecksumGood;  // when the whole frame was captured
};

// Adds the bytes as big-endian 16-bit words, an odd last byte padded with a zero, then folds the
// carries back in: 0xFFFF + 0xFFFF = 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF. Data that includes its
// own correct checksum gives 0xFFFF.
std::uint32_t onesComplementSum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
  }
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// The segment a record holds, when it is TCP over IPv4 or IPv6 (no extension headers).
std::optional<Segment> tcpSegment(const BPFRecord& record) {
  const Bytes& f = record.frame;
  const auto be16 = [&](std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); };
  // The type is read from bytes 12 and 13, so a frame shorter than an Ethernet header has to be
  // turned away first.
  if (f.size() < 14) return std::nullopt;
  const std::uint16_t type = be16(12);
  std::size_t t = 0, ipLength = 0;
  Segment s;
  // 34 is 14 bytes of Ethernet plus the smallest IPv4 header, and byte 23 is the protocol field,
  // where 6 means TCP.
  if (type == 0x0800 && f.size() >= 34 && f[23] == 6) {
    // The low four bits of the first byte give the header length in 4-byte words: 0x45 means 5
    // words or 20 bytes, so TCP starts at byte 34.
    t = 14 + static_cast<std::size_t>(f[14] & 0x0F) * 4;
    ipLength = be16(16);
    s.lengthsAgree = ipLength + 14 == static_cast<std::size_t>(record.originalLength);
    s.ipv4Id = be16(18);
    s.ipv4ChecksumGood = onesComplementSum(std::span(f).subspan(14, t - 14)) == 0xFFFF;
  } else if (type == 0x86DD && f.size() >= 54 && f[20] == 6) {
    t = 54;
    // The IPv6 length field leaves out the fixed header, so its 40 bytes are added to make the
    // value comparable with IPv4's total length.
    ipLength = be16(18) + std::size_t{40};
    s.lengthsAgree = ipLength + 14 == static_cast<std::size_t>(record.originalLength);
  } else {
    return std::nullopt;
  }
  if (f.size() < t + 20) return std::nullopt;
  const std::size_t tcpHeader = static_cast<std::size_t>(f[t + 12] >> 4) * 4;
  s.seq = static_cast<std::uint32_t>(be16(t + 4)) << 16 | static_cast<std::uint32_t>(be16(t + 6));
  s.flags = f[t + 13];
  // Uses the IP length because the captured bytes may be cut: a 1500-byte packet with headers of
  // 20 and 20 bytes carries 1460 bytes of payload, though only 1024 bytes of the frame were kept.
  s.payload = static_cast<std::uint32_t>(ipLength - (t - 14) - tcpHeader);
  // The checksum covers all of the payload, so a cut frame cannot be checked and its result stays
  // unset.
  if (record.captureLength == record.originalLength) {
    // The pseudo-header, then the segment: a good checksum sums to all ones.
    Bytes pseudo;
    if (type == 0x0800) {
      pseudo.assign(f.begin() + 26, f.begin() + 34);
    } else {
      pseudo.assign(f.begin() + 22, f.begin() + 54);
    }
    const std::size_t length = f.size() - t;
    // This is the IPv6 layout, with a 32-bit length and the protocol after three zero bytes. It
    // serves IPv4 as well, because the sum does not depend on the order of the 16-bit words and
    // the additional zeros add nothing.
    for (const int shift : {24, 16, 8, 0}) pseudo.push_back(static_cast<std::uint8_t>(length >> shift));
    pseudo.insert(pseudo.end(), {0, 0, 0, 6});
    pseudo.insert(pseudo.end(), f.begin() + static_cast<std::ptrdiff_t>(t), f.end());
    s.tcpChecksumGood = onesComplementSum(pseudo) == 0xFFFF;
  }
  return s;
}

// Reads until a read brings nothing.
std::vector<BPFRecord> readAll(BPFDevice& device) {
  std::vector<BPFRecord> records;
  for (;;) {
    auto walked = device.readRecords();
    if (!walked) {
      ADD_FAILURE() << walked.error().text();
      break;
    }
    EXPECT_FALSE(walked->malformed);
    if (walked->records.empty()) break;
    for (auto& record : walked->records) records.push_back(std::move(record));
  }
  return records;
}

// A bulk transfer whose packets the kernel merged arrives as the frames the sender put
// on the wire, as its own counters tell them: count, payload, lengths, sequence
// numbers, IPv4 identifications and checksums.
TEST(CaptureOfMergedPackets, BulkTCPArrivesAsTheSendersFrames) {
  if (std::system("command -v ethtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "ethtool is not installed";
  struct Case {
    const char* name;
    bool ipv6;
    // GRO on the capture end merges what the peer sends segment by segment; without
    // it, the peer's segmentation offload hands the pair packets of up to 64 KB.
    bool receiveOffload;
  };
  const Case cases[] = {
      {"IPv4, segmentation offload on the sender", false, false},
      {"IPv4, receive offload on the capture end", false, true},
      {"IPv6, segmentation offload on the sender", true, false},
      {"IPv6, receive offload on the capture end", true, true},
  };
  constexpr std::size_t transfer = 2'000'000;
  constexpr std::uint32_t mtu = 1500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case builds a network of its own, so the offload settings of one do not carry over to
    // the next. The device is declared last and is therefore closed before the network goes away.
    auto network = PrivateNetwork::create();
    if (!network) GTEST_SKIP() << "no private network for a real capture: " << network.error();
    auto host = testing::PeerHost::create(**network);
    ASSERT_TRUE(host) << host.error();
    if (c.receiveOffload) {
      // Receive offload on this end can merge only packets that arrive separately, so the sender's
      // own offloads are turned off along with it.
      ASSERT_EQ((*network)->run(std::string("ethtool -K ") + PrivateNetwork::captureSide + " gro on"), 0);
      ASSERT_EQ((*host)->run(std::string("ethtool -K ") + PrivateNetwork::peerSide + " tso off gso off"), 0);
    }
    const auto sys = std::make_shared<CountedSyscalls>();
    BPFDevice device(sys);
    ASSERT_TRUE(device.setup(PrivateNetwork::captureSide));

    const auto sent = (*host)->sendTCP(c.ipv6, 502, transfer);
    ASSERT_TRUE(sent) << sent.error();
    const auto records = readAll(device);

    const auto offload = sys->offloadStats();
    ASSERT_TRUE(offload);
    EXPECT_GT(offload->split, 0u) << "nothing was merged: the case tests nothing";
    EXPECT_EQ(offload->unknown, 0u);

    std::vector<Segment> segments;
    for (const auto& record : records) {
      // No delivered frame may be longer than the wire allows, 1500 + 14 = 1514 bytes. A merged
      // packet that was not split would stand out here.
      EXPECT_LE(record.originalLength, std::int64_t{mtu + 14});
      EXPECT_EQ(record.captureLength, std::min<std::int64_t>(record.originalLength, ear::BPFProgram::snapLength));
      if (auto segment = tcpSegment(record)) segments.push_back(*segment);
    }
    // Only the sender's direction is captured, as the device leaves out what its own end sends.
    // The records can therefore be compared with the sender's counters and form one unbroken run
    // of sequence numbers.
    EXPECT_EQ(segments.size(), sent->segments);
    std::uint64_t payload = 0, dataSegments = 0, fins = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      SCOPED_TRACE(i);
      const Segment& s = segments[i];
      payload += s.payload;
      dataSegments += s.payload > 0 ? 1 : 0;
      fins += s.flags & 0x01;
      EXPECT_TRUE(s.lengthsAgree);
      EXPECT_TRUE(s.ipv4ChecksumGood);
      // An unset result is not equal to false, so frames that were cut and could not be checked
      // pass; only a checksum found to be wrong fails.
      EXPECT_NE(s.tcpChecksumGood, false);
      EXPECT_EQ(s.flags & 0x80, 0) << "CWR";
      if (i == 0) continue;
      const Segment& before = segments[i - 1];
      // SYN and FIN take a sequence number each.
      EXPECT_EQ(s.seq, before.seq + before.payload + (before.flags & 0x03 ? 1 : 0));
      // Linux numbers a connection's IPv4 packets one after the other.
      if (s.ipv4Id && s.payload > 0 && before.payload > 0) {
        // The cast makes 65535 be followed by 0. Only neighbours that both carry payload are
        // compared, which leaves the handshake and the closing segments out.
        EXPECT_EQ(*s.ipv4Id, static_cast<std::uint16_t>(*before.ipv4Id + 1));
      }
    }
    EXPECT_EQ(sent->retransmitted, 0u) << "a pair loses nothing; the sequence check assumes it";
    EXPECT_EQ(payload, sent->payloadBytes);
    EXPECT_EQ(payload, transfer);
    EXPECT_EQ(dataSegments, sent->dataSegments);
    EXPECT_EQ(fins, 1u);

    const auto stats = device.stats();
    ASSERT_TRUE(stats) << stats.error().text();
    // Received counts wire frames, each delivered one and the few of address
    // resolution the filter refuses.
    EXPECT_GE(stats->received, records.size());
    EXPECT_LE(stats->received, records.size() + 8);
    EXPECT_EQ(stats->dropped, 0u);
  }
}

// The table's verdicts against a standard filter compiler's reading of the expression,
// over the same wire bytes (a capture on Linux would see the VLAN tag already gone).
TEST(FilterReference, TcpdumpAcceptsTheSameFrames) {
  if (std::system("command -v tcpdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "tcpdump is not installed";
  const auto table = frameTable();
  std::vector<Bytes> frames;
  for (const auto& frame : table) frames.push_back(frame.bytes);

  // The process number keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vek-filter-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in.pcap", out = dir / "out.pcap";
  const auto file = testing::pcapFile(frames);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before tcpdump reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                            static_cast<std::streamsize>(file.size()));
  // The expression stands between single quotes for the shell, so it must not contain one itself.
  const std::string command = "tcpdump -r " + in.string() + " -w " + out.string() + " '" +
                              std::string(ear::BPFProgram::expression) + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  std::ifstream written(out, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // Comes after the output has been read into memory and before the assertion, so the directory is
  // removed even when tcpdump failed.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 0) << command;

  // Compares whole frames in order, so a differing verdict on a single row of the table is enough
  // to fail.
  EXPECT_EQ(testing::pcapFrames(bytes), acceptedFrames(table));
}

}  // namespace
}  // namespace vek::platform
