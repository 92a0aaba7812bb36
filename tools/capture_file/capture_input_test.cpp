/*
 * Checks both readers by where their buffers end. The pcap tests write real files through libpcap,
 * read them back with a small capacity and walk the resulting buffers; the raw tests call
 * `cutRawBuffers` on bytes in memory and compare offsets. The arithmetic throughout is an 18-byte
 * record header plus the frame, rounded up to a multiple of four.
 */
#include "tools/capture_file/capture_input.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ear/capture/bpf_record.h"
#include "ear/testing/frames.h"
#include "tools/capture_file/testing/pcap_file.h"

namespace vek::tools {
namespace {

using ear::testing::Bytes;

// Reserves a name and creates nothing; the test writes the file. The process id separates test
// processes running at once, the counter separates files within one process. Removal also works
// when no file was ever written.
class TempFile {
 public:
  TempFile() : path_(std::filesystem::temp_directory_path() / ("vek-decode-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {}
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

void writePcap(const std::string& path, int linkType, const std::vector<Bytes>& frames, std::uint32_t originalExtra = 0) {
  std::vector<testing::PcapRecord> records;
  std::int32_t i = 0;
  for (const auto& frame : frames) {
    // Record `i` is stamped `i` seconds and 10 * `i` microseconds after the base, so a record's
    // time reveals its place in the file.
    records.push_back({1714564800 + i, 10 * i, frame, originalExtra});
    ++i;
  }
  // A failed assertion here leaves only this helper; the calling test goes on and fails at its own
  // checks too.
  ASSERT_TRUE(testing::writePcap(path, linkType, records));
}

TEST(ReadPcapBuffers, PacksRecordsGreedilyInFileOrder) {
  TempFile file;
  // Each 62-byte frame takes 80 bytes; a 200-byte buffer holds two of them.
  const std::vector<Bytes> frames(5, ear::testing::tcpFrame(62));
  writePcap(file.path(), DLT_EN10MB, frames, 1000);
  std::vector<ear::BPFRecordWalker::Walk> walks;
  const auto read = readPcapBuffers(file.path(), [&](std::span<const std::uint8_t> b) { walks.push_back(ear::BPFRecordWalker::walk(b)); }, 200);
  ASSERT_TRUE(read) << read.error();
  // Five records at two per buffer give 2, 2 and 1: a third would need 240 bytes of the 200.
  ASSERT_EQ(walks.size(), 3U);
  EXPECT_EQ(walks[0].records.size(), 2U);
  EXPECT_EQ(walks[2].records.size(), 1U);
  const auto& last = walks[2].records[0];
  // The fifth record has index 4, hence 4 seconds and 40 microseconds; its original length is 62 +
  // 1000.
  EXPECT_EQ(last.seconds, 1714564804);
  EXPECT_EQ(last.microseconds, 40);
  EXPECT_EQ(last.captureLength, 62);
  EXPECT_EQ(last.originalLength, 1062);
  EXPECT_EQ(last.frame, frames[4]);
  for (const auto& walk : walks) EXPECT_FALSE(walk.malformed);
}

TEST(ReadPcapBuffers, ARecordLargerThanABufferGoesAlone) {
  TempFile file;
  // The 300-byte frame needs 318 bytes with its header, more than the capacity. The two small ones
  // would fit together at 80 bytes each, but joining them would break file order, so three buffers
  // come out.
  writePcap(file.path(), DLT_EN10MB, {ear::testing::tcpFrame(60), ear::testing::tcpFrame(300), ear::testing::tcpFrame(60)});
  std::vector<std::size_t> records;
  ASSERT_TRUE(readPcapBuffers(file.path(), [&](std::span<const std::uint8_t> b) { records.push_back(ear::BPFRecordWalker::walk(b).records.size()); }, 200));
  EXPECT_EQ(records, (std::vector<std::size_t>{1, 1, 1}));
}

TEST(ReadPcapBuffers, RefusesWhatIsNotAnEthernetPcap) {
  TempFile rawIP, text;
  writePcap(rawIP.path(), DLT_RAW, {Bytes(40, 0x45)});
  std::ofstream(text.path()) << "not a capture\n";
  const auto ignore = [](std::span<const std::uint8_t>) {};
  const auto notEthernet = readPcapBuffers(rawIP.path(), ignore);
  ASSERT_FALSE(notEthernet);
  EXPECT_NE(notEthernet.error().find("is not Ethernet"), std::string::npos) << notEthernet.error();
  EXPECT_FALSE(readPcapBuffers(text.path(), ignore));
  // Compared whole, not searched, to show that the path appears once: libpcap's message already
  // begins with it and must not be prefixed again.
  EXPECT_EQ(readPcapBuffers("/nonexistent/capture.pcap", ignore),
            base::Unexpected(std::string("/nonexistent/capture.pcap: No such file or directory")));
  EXPECT_FALSE(readRawBuffers("/nonexistent/capture.bpf", ignore));
}

TEST(CutRawBuffers, CutsAtRecordBoundariesAsTheDeviceFills) {
  const std::vector<Bytes> frames = {Bytes(62, 1), Bytes(61, 2), Bytes(62, 3)};
  const Bytes records = ear::testing::captureBuffer(frames);  // records at 0, 80, 160; ends at 240
  using Cuts = std::vector<RawCut>;
  EXPECT_EQ(cutRawBuffers(records, 262144), (Cuts{{0, 240}}));
  // The second record is 18 + 61 = 79 bytes and ends at 159, with one padding byte before 160.
  // That byte is in neither cut, so the lengths add up to 239 of the 240 bytes.
  EXPECT_EQ(cutRawBuffers(records, 160), (Cuts{{0, 159}, {160, 80}}));
  EXPECT_EQ(cutRawBuffers(records, 159), (Cuts{{0, 159}, {160, 80}})) << "the second frame ends unaligned at 159";
  // One byte less and the second record no longer fits behind the first. Nor does the third behind
  // the second, since 240 - 80 = 160 exceeds 158.
  EXPECT_EQ(cutRawBuffers(records, 158), (Cuts{{0, 80}, {80, 79}, {160, 80}}));
  EXPECT_EQ(cutRawBuffers({}, 100), Cuts{});

  Bytes broken = records;
  broken[80 + 16] = 17;  // the second record's header length is now below 18
  // The sound first record is cut off by itself; the remaining 160 bytes, under the capacity of
  // 200, follow as one piece, including the intact third record.
  EXPECT_EQ(cutRawBuffers(broken, 200), (Cuts{{0, 80}, {80, 160}}));
}

}  // namespace
}  // namespace vek::tools
