/*
 * Writes records through a libpcap dumper attached to a handle that has no capture behind it.
 */
#include "tools/capture_file/testing/pcap_file.h"

#include <pcap/pcap.h>

#include <memory>

namespace vek::tools::testing {

bool writePcap(const std::filesystem::path& path, int linkType, std::span<const PcapRecord> records) {
  // Supplies the link type and snapshot length for the file header. Declared before the dumper, it
  // is destroyed after it.
  const std::unique_ptr<pcap_t, void (*)(pcap_t*)> dead(pcap_open_dead(linkType, 262144), pcap_close);
  if (!dead) return false;
  const std::unique_ptr<pcap_dumper_t, void (*)(pcap_dumper_t*)> dumper(pcap_dump_open(dead.get(), path.c_str()),
                                                                         pcap_dump_close);
  if (!dumper) return false;
  for (const auto& record : records) {
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(record.seconds);
    header.ts.tv_usec = record.microseconds;
    header.caplen = static_cast<bpf_u_int32>(record.frame.size());
    header.len = static_cast<bpf_u_int32>(record.frame.size()) + record.uncaptured;
    pcap_dump(reinterpret_cast<u_char*>(dumper.get()), &header, record.frame.data());
  }
  // `pcap_dump` returns nothing, so a failed write, such as on a full disk, can only be noticed by
  // flushing here.
  return pcap_dump_flush(dumper.get()) == 0;
}

}  // namespace vek::tools::testing
