/*
 * Tests the fixed filter from several sides: its listing against tcpdump's own compilation of the
 * expression, its verdicts on hand-built frames, and its verdicts against tcpdump's on random
 * frames. verdict runs the table through the interpreter, while writePcap, tempPath and run carry
 * frames to tcpdump and bring its output back. The tests that need tcpdump skip themselves where
 * it is not installed. The last test feeds the interpreter tiny programs, mostly ones that must
 * end in rejection.
 */
#include "ear/capture/bpf_program.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "ear/capture/bpf_interpreter.h"
#include "ear/testing/frames.h"

namespace vek::ear {
namespace {

using testing::Bytes;
using testing::Frame;

bool haveTcpdump() { return std::system("command -v tcpdump >/dev/null 2>&1") == 0; }

// Returns what the command writes to standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers must check the result itself.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    ::pclose(pipe);
  }
  return out;
}

// The process id keeps test processes running at the same time from sharing a file. The path is
// only built here, not created.
std::string tempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("vek-" + std::to_string(::getpid()) + "-" + name)).string();
}

// A pcap of `frames` on an Ethernet link with a snapshot length of 1024.
void writePcap(const std::string& path, const std::vector<Bytes>& frames) {
  // A dead handle captures nothing; it supplies the link type and snapshot length for the file
  // header.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, static_cast<int>(BPFProgram::snapLength));
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  // A failed ASSERT returns from this helper only, so the calling test carries on.
  ASSERT_NE(dumper, nullptr);
  for (const auto& frame : frames) {
    pcap_pkthdr header{};
    // A 1500-byte frame is stored with caplen 1024 and len 1500, and pcap_dump writes only the
    // caplen bytes.
    header.caplen = static_cast<bpf_u_int32>(std::min<std::size_t>(frame.size(), BPFProgram::snapLength));
    header.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
  }
  // Closing flushes buffered output, which has to happen before tcpdump opens the file.
  pcap_dump_close(dumper);
  pcap_close(dead);
}

TEST(BPFProgram, DdTextListsEveryRow) {
  const std::string text = BPFProgram::ddText();
  // The 182 rows are joined by 181 line feeds, with none after the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 181);
  EXPECT_TRUE(text.starts_with("{ 0x28, 0, 0, 0x0000000c },\n{ 0x15, 178, 0, 0x00000806 },\n"));
  EXPECT_TRUE(text.ends_with("{ 0x6, 0, 0, 0x00000400 },\n{ 0x6, 0, 0, 0x00000000 },"));
}

TEST(BPFProgram, DdTextIsWhatTcpdumpCompilesTheExpressionTo) {
  if (!haveTcpdump()) GTEST_SKIP() << "tcpdump is not installed";
  const std::string file = tempPath("empty.pcap");
  // A capture without frames is enough here, because tcpdump needs only the link type and snapshot
  // length from its header to compile the expression.
  writePcap(file, {});
  const std::string compiled =
      run("tcpdump -dd -r " + file + " '" + std::string(BPFProgram::expression) + "' 2>/dev/null");
  std::filesystem::remove(file);
  ASSERT_FALSE(compiled.empty());
  // tcpdump ends its last row with a line feed and ddText does not, hence the added one.
  EXPECT_EQ(compiled, BPFProgram::ddText() + "\n");
}

TEST(BPFIoctl, NamesKnownCodesAndHexForOthers) {
  EXPECT_EQ(BPFIoctl::name(0x8020426C), "BIOCSETIF");
  EXPECT_EQ(BPFIoctl::name(0x4008426F), "BIOCGSTATS");
  EXPECT_EQ(BPFIoctl::name(0x1234), "0x1234");
  EXPECT_EQ(BPFIoctl::name(0xC0044266), "BIOCSBLEN");
  EXPECT_EQ(BPFIoctl::all.size(), 12U);
  EXPECT_EQ(BPFIoctl::u32, 4U);
}

// Runs the filter on the first 1024 bytes of the frame while passing its full length as the wire
// length. This matches the caplen and len that writePcap records, so both filters judge the same
// bytes.
std::uint32_t verdict(const Bytes& frame) {
  const auto stored = std::min<std::size_t>(frame.size(), BPFProgram::snapLength);
  return BPFInterpreter::run(BPFProgram::instructions, std::span(frame).first(stored),
                             static_cast<std::uint32_t>(frame.size()));
}

// Each case copies one of these prefixes before adding layers, which leaves the shared frame
// unchanged.
const Frame eth4 = Frame().ethernet(testing::macB, testing::macA, 0x0800);
const Frame eth6 = Frame().ethernet(testing::macB, testing::macA, 0x86DD);

TEST(BPFProgram, AcceptsTheMonitoredTrafficOnly) {
  struct Case {
    std::string name;
    Bytes frame;
    bool accepted;
  };
  // Many cases differ from a neighbour in one property, such as protocol, flags or fragment
  // offset. With 6 header words the filter computes x = 24 and reads the destination port at 24 +
  // 16 = 40, so fixed offsets would fail the options case. The last case uses 0x88A4, which the
  // table lists as UDP port 34980 but not as an EtherType.
  const std::vector<Case> cases = {
      {"ARP", Frame().ethernet(testing::macBroadcast, testing::macA, 0x0806).arp().bytes(), true},
      {"EtherType 0x88b8", Frame().ethernet(testing::macB, testing::macA, 0x88B8).payload(40).bytes(), true},
      {"PROFINET 0x8892", Frame().ethernet(testing::macB, testing::macA, 0x8892).payload(40).bytes(), true},
      {"LLDP 0x88cc", Frame().ethernet(testing::macB, testing::macA, 0x88CC).payload(40).bytes(), true},
      {"VLAN-tagged ARP", Frame().ethernet(testing::macBroadcast, testing::macA, 0x8100).vlan(5, 0x0806).arp().bytes(), false},
      {"Modbus/TCP to 502", Frame(eth4).ipv4().tcp({.dstPort = 502, .flags = 0x18}).bytes(), true},
      {"Modbus/TCP from 502", Frame(eth4).ipv4().tcp({.srcPort = 502, .dstPort = 50000, .flags = 0x10}).bytes(), true},
      {"TCP to 8080", Frame(eth4).ipv4().tcp({.dstPort = 8080, .flags = 0x10}).bytes(), true},
      {"UDP to 8080", Frame(eth4).ipv4({.proto = 17}).udp({.dstPort = 8080}).bytes(), false},
      {"UDP from 9600", Frame(eth4).ipv4({.proto = 17}).udp({.srcPort = 9600, .dstPort = 40000}).bytes(), true},
      {"UDP to 53", Frame(eth4).ipv4({.proto = 17}).udp({.srcPort = 40000, .dstPort = 53}).bytes(), true},
      {"UDP to 502 (TCP-only port)", Frame(eth4).ipv4({.proto = 17}).udp({.dstPort = 502}).bytes(), false},
      {"SCTP to 4712", Frame(eth4).ipv4({.proto = 132}).raw({0x9C, 0x40, 0x12, 0x68}).payload(8).bytes(), true},
      {"SCTP to 502", Frame(eth4).ipv4({.proto = 132}).raw({0x9C, 0x40, 0x01, 0xF6}).payload(8).bytes(), false},
      {"SYN to an unlisted port", Frame(eth4).ipv4().tcp({.dstPort = 12345, .flags = 0x02}).bytes(), true},
      {"RST to an unlisted port", Frame(eth4).ipv4().tcp({.dstPort = 12345, .flags = 0x04}).bytes(), true},
      {"ACK to an unlisted port", Frame(eth4).ipv4().tcp({.dstPort = 12345, .flags = 0x10}).bytes(), false},
      {"ports past IPv4 options", Frame(eth4).ipv4({.ihlWords = 6}).tcp({.dstPort = 22, .flags = 0x10}).bytes(), true},
      {"non-first fragment of a segment to 502",
       Frame(eth4).ipv4({.flags = 0, .fragmentOffset = 185, .proto = 6}).tcp({.dstPort = 502, .flags = 0x10}).bytes(), false},
      {"first fragment of a segment to 502", Frame(eth4).ipv4({.flags = 1, .proto = 6}).tcp({.dstPort = 502, .flags = 0x10}).bytes(), true},
      {"ICMP", Frame(eth4).ipv4({.proto = 1}).payload(8).bytes(), false},
      {"IPv6 TCP SYN", Frame(eth6).ipv6().tcp({.dstPort = 12345, .flags = 0x02}).bytes(), true},
      {"IPv6 TCP to 3389", Frame(eth6).ipv6().tcp({.dstPort = 3389, .flags = 0x10}).bytes(), true},
      {"IPv6 UDP to 47808", Frame(eth6).ipv6({.nextHeader = 17}).udp({.dstPort = 47808}).bytes(), true},
      {"IPv6 TCP ACK to an unlisted port", Frame(eth6).ipv6().tcp({.dstPort = 12345, .flags = 0x10}).bytes(), false},
      {"IPv6 TCP to 502 behind an extension header", Frame(eth6).ipv6({.nextHeader = 60}).ipv6Extension(6).tcp({.dstPort = 502, .flags = 0x10}).bytes(), false},
      {"other EtherType", Frame().ethernet(testing::macB, testing::macA, 0x88A4).payload(40).bytes(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The accepting row returns a constant, so even a short accepted frame yields 1024 rather than
    // its own length.
    EXPECT_EQ(verdict(c.frame), c.accepted ? BPFProgram::snapLength : 0U);
  }
}

TEST(BPFProgram, AgreesWithTcpdumpOnRandomFrames) {
  if (!haveTcpdump()) GTEST_SKIP() << "tcpdump is not installed";
  // Frames near the filter's edges: listed and unlisted ports, every flag, both IP
  // versions, fragments, tags and other EtherTypes.
  std::mt19937 random(1714564800);
  // Draws from 0 to n - 1; n must be at least 1, since 0 - 1 would wrap. The fixed seed makes a
  // failure repeatable with the same standard library, but another library's distribution may draw
  // different values.
  const auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); };
  // The last four ports, 1, 8081, 65535 and 161, are not in the filter; the others are.
  const std::vector<std::uint16_t> ports = {502, 102, 2404, 20256, 1740, 27127, 1883, 8883, 20000, 44818, 2222, 47808,
                                            4840, 34964, 9600, 22, 23, 445, 3389, 5900, 5985, 443, 5986, 80, 8080,
                                            5094, 18245, 4712, 34962, 34963, 34980, 53, 1, 8081, 65535, 161};
  const auto port = [&] { return pick(3) == 0 ? static_cast<std::uint16_t>(pick(65536)) : ports[pick(static_cast<std::uint32_t>(ports.size()))]; };
  std::vector<Bytes> frames;
  for (int i = 0; i < 3000; ++i) {
    const std::uint32_t type = pick(8);
    // Types 0 to 3 become IPv4 and 4 to 6 IPv6, with about one frame in ten tagged. Type 7
    // discards this frame and builds its own below.
    Frame f = pick(10) == 0 ? Frame().ethernet(testing::macB, testing::macA, 0x8100).vlan(7, type < 4 ? 0x0800 : 0x86DD)
                            : Frame().ethernet(testing::macB, testing::macA, type < 4 ? 0x0800 : 0x86DD);
    const auto proto = std::array<std::uint8_t, 4>{6, 17, 132, 1}[pick(4)];
    if (type == 7) {
      // Of these five EtherTypes only 0x88A8 is not admitted by the filter.
      frames.push_back(Frame().ethernet(testing::macB, testing::macA, std::array<std::uint16_t, 5>{0x0806, 0x88B8, 0x8892, 0x88CC, 0x88A8}[pick(5)]).payload(46).bytes());
      continue;
    }
    if (type < 4) {
      f.ipv4({.ihlWords = static_cast<std::uint8_t>(5 + pick(3)), .flags = static_cast<std::uint8_t>(pick(4)),
              .fragmentOffset = static_cast<std::uint16_t>(pick(3) == 0 ? pick(8192) : 0), .proto = proto});
    } else {
      // The next-header value and the extension header are drawn separately, so they may
      // contradict each other. That does no harm, because the test asks for equal verdicts on
      // equal bytes, not for valid packets.
      f.ipv6({.nextHeader = pick(8) == 0 ? std::uint8_t{60} : proto});
      if (pick(8) == 0) f.ipv6Extension(proto);
    }
    if (proto == 6) f.tcp({.srcPort = port(), .dstPort = port(), .flags = static_cast<std::uint16_t>(pick(512))});
    else if (proto == 17) f.udp({.srcPort = port(), .dstPort = port()});
    else if (proto == 132) f.raw({static_cast<std::uint8_t>(port() >> 8), 0, static_cast<std::uint8_t>(pick(256)), static_cast<std::uint8_t>(pick(256))}).payload(8);
    // One frame in four draws up to 1499 payload bytes, so that some exceed 1024 and exercise the
    // truncation.
    f.payload(pick(4) == 0 ? pick(1500) : pick(40));
    frames.push_back(f.bytes());
  }
  const std::string in = tempPath("random.pcap");
  const std::string out = tempPath("accepted.pcap");
  writePcap(in, frames);
  run("tcpdump -r " + in + " -w " + out + " '" + std::string(BPFProgram::expression) + "' 2>/dev/null");

  char error[PCAP_ERRBUF_SIZE];
  pcap_t* accepted = pcap_open_offline(out.c_str(), error);
  // run ignores tcpdump's exit status, so an output file that was never written shows up here.
  ASSERT_NE(accepted, nullptr) << error;
  std::vector<Bytes> theirs;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(accepted, &header, &data) == 1) theirs.emplace_back(data, data + header->caplen);
  pcap_close(accepted);
  std::filesystem::remove(in);
  std::filesystem::remove(out);

  std::vector<Bytes> ours;
  for (const auto& frame : frames) {
    // The cut repeats the caplen limit of writePcap; without it a longer accepted frame could not
    // equal the copy read back.
    if (verdict(frame) != 0) ours.emplace_back(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(frame.size(), 1024)));
  }
  // Two empty lists would also compare equal, so between 10 and 90 percent of the 3000 frames must
  // be accepted for the comparison to mean something.
  EXPECT_GT(ours.size(), 300U);
  EXPECT_LT(ours.size(), 2700U);
  // Compares number, order and bytes, which works because tcpdump writes matches in input order.
  EXPECT_EQ(ours, theirs);
}

TEST(BPFInterpreter, RejectsWhatTheKernelWouldRefuseToRun) {
  const Bytes frame(20, 0xFF);
  struct Case {
    std::string name;
    std::vector<BPFInsn> program;
    std::uint32_t kept;
  };
  // The programs expected to give 0 mostly end in a return of 100, so a fault that failed to stop
  // the run would show. The indexed load computes 18 + 1 = 19 and needs two bytes where one
  // remains; the jump goes from 1 to 8 in a program of two instructions.
  const std::vector<Case> cases = {
      {"load past the frame", {{0x28, 0, 0, 19}, {0x6, 0, 0, 100}}, 0},
      {"load at the last byte", {{0x30, 0, 0, 19}, {0x16, 0, 0, 0}}, 0xFF},
      {"indexed load past the frame", {{0x01, 0, 0, 18}, {0x48, 0, 0, 1}, {0x6, 0, 0, 100}}, 0},
      {"division by zero", {{0x00, 0, 0, 5}, {0x34, 0, 0, 0}, {0x6, 0, 0, 100}}, 0},
      {"length load sees the wire length", {{0x80, 0, 0, 0}, {0x16, 0, 0, 0}}, 1500},
      {"no return", {{0x00, 0, 0, 5}}, 0},
      {"jump past the end", {{0x05, 0, 0, 7}, {0x6, 0, 0, 100}}, 0},
      {"scratch memory round trip", {{0x00, 0, 0, 9}, {0x02, 0, 0, 3}, {0x00, 0, 0, 0}, {0x60, 0, 0, 3}, {0x16, 0, 0, 0}}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wire length of 1500 differs from the 20 stored bytes, so a length load reading the wrong
    // one is noticed.
    EXPECT_EQ(BPFInterpreter::run(c.program, frame, 1500), c.kept);
  }
}

}  // namespace
}  // namespace vek::ear
