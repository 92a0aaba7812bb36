#include "tools/capture_file/capture_input.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "base/byte_cursor.h"
#include "base/file_io.h"
#include "ear/capture/bpf_buffer_builder.h"
#include "ear/capture/bpf_record.h"

namespace vek::tools {

using ear::BPFBufferBuilder;
using ear::BPFRecordWalker::minHeader;
using ear::BPFRecordWalker::wordAlign;

namespace {

// A raw file is read whole before it is cut: a gigabyte is minutes of a busy link.
constexpr std::size_t maxRawFileBytes = std::size_t{1} << 30;

}  // namespace

base::Expected<void, std::string> readPcapBuffers(const std::string& path, const BufferSink& sink, std::size_t capacity) {
  char error[PCAP_ERRBUF_SIZE] = {};
  const std::unique_ptr<pcap_t, void (*)(pcap_t*)> pcap(pcap_open_offline(path.c_str(), error), pcap_close);
  // libpcap names the file itself when it cannot open it.
  if (!pcap) return base::Unexpected(std::string_view(error).starts_with(path) ? std::string(error) : path + ": " + error);
  if (const int link = pcap_datalink(pcap.get()); link != DLT_EN10MB) {
    const char* name = pcap_datalink_val_to_name(link);
    return base::Unexpected(path + ": link type " + std::to_string(link) + " (" + (name ? name : "unknown") +
                            ") is not Ethernet");
  }
  BPFBufferBuilder builder(capacity);
  pcap_pkthdr* header = nullptr;
  const std::uint8_t* data = nullptr;
  int status = 0;
  // A status of 1 means a packet was read; the end of the file and a read error both leave the
  // loop and are told apart after it. libpcap keeps `header` and `data` valid only until the next
  // call, so the record is dealt with inside the iteration.
  while ((status = pcap_next_ex(pcap.get(), &header, &data)) == 1) {
    const std::span<const std::uint8_t> frame(data, header->caplen);
    const auto seconds = static_cast<std::int32_t>(header->ts.tv_sec);
    const auto micros = static_cast<std::int32_t>(header->ts.tv_usec);
    if (builder.append(seconds, micros, header->len, frame)) continue;
    // The record did not fit. Sending the filled buffer first keeps file order, and the check for
    // empty avoids handing the sink a buffer without records.
    if (!builder.empty()) sink(builder.take());
    if (builder.append(seconds, micros, header->len, frame)) continue;
    // Even an empty buffer refused the record, so it gets a builder sized for it alone; the shared
    // builder stays empty for the next one.
    BPFBufferBuilder alone(BPFBufferBuilder::recordSpace(frame.size()));
    (void)alone.append(seconds, micros, header->len, frame);
    sink(alone.take());
  }
  // Comes before the error check so that records read ahead of a failure still reach the sink.
  if (!builder.empty()) sink(builder.take());
  if (status == PCAP_ERROR) return base::Unexpected(path + ": " + pcap_geterr(pcap.get()));
  return {};
}

std::vector<RawCut> cutRawBuffers(std::span<const std::uint8_t> bytes, std::size_t capacity) {
  const base::ByteCursor cursor(bytes);
  std::vector<RawCut> cuts;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t frameEnd = start;  // where the last record taken into this buffer ends
    std::size_t next = start;      // where the record after it starts
    while (cursor.fits(next, minHeader)) {
      const std::size_t headerLength = cursor.le16(next + 16);
      const std::size_t recordLength = headerLength + cursor.le32(next + 8);
      // As the device fills its buffer: the last frame may end unaligned at the capacity.
      if (headerLength < minHeader || next + recordLength - start > capacity) break;
      // Clamped because a record may claim more bytes than the file has. With a capacity of 159
      // and records of 80 and 79 bytes, `frameEnd` reaches 159 while `next` moves to 160, past the
      // padding byte.
      frameEnd = std::min(next + recordLength, bytes.size());
      next = std::min(next + wordAlign(recordLength), bytes.size());
    }
    // A record that was taken has at least `minHeader` bytes, so equality means none was: too few
    // bytes remain, the header length is too small, or the first record exceeds the capacity. The
    // capacity must be above 0, or `start` would stop advancing.
    if (frameEnd == start) {
      // Nothing whole fits: hand the bytes on and let the walk judge the fault.
      next = frameEnd = std::min(bytes.size(), start + capacity);
    }
    cuts.push_back({start, frameEnd - start});
    start = next;
  }
  return cuts;
}

base::Expected<void, std::string> readRawBuffers(const std::string& path, const BufferSink& sink, std::size_t capacity) {
  const auto bytes = base::readFile(path, maxRawFileBytes);
  if (!bytes) return base::Unexpected(path + ": " + (bytes.error() == EFBIG ? "too large" : "cannot open"));
  for (const auto cut : cutRawBuffers(*bytes, capacity)) sink(std::span(*bytes).subspan(cut.offset, cut.length));
  return {};
}

}  // namespace vek::tools
