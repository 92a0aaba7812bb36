// PcapWriter: captured records saved as a pcap file of an Ethernet link, cut as
// the capture filter cuts, for the tools that offer --write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/expected.h"
#include "ear/capture/bpf_record.h"

struct pcap;
struct pcap_dumper;

namespace vek::tools {

class PcapWriter {
 public:
  // What to do with a file already at the path.
  enum class Existing : std::uint8_t { refuse, overwrite };

  // A file at `path`, created without following a link there, or why it cannot
  // be written. A regular file already there is refused, or emptied and
  // written over when `existing` says so; anything else there is refused.
  [[nodiscard]] static base::Expected<std::unique_ptr<PcapWriter>, std::string> open(const std::string& path,
                                                                                      Existing existing);

  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;
  ~PcapWriter();

  void write(const ear::BPFRecordView& record);
  // Everything on disk, or false.
  [[nodiscard]] bool flush();

 private:
  PcapWriter() = default;
  pcap* pcap_ = nullptr;
  pcap_dumper* dumper_ = nullptr;
};

}  // namespace vek::tools
