/*
 * Writes capture records to a pcap file through two libpcap handles: a dead one, which gives the
 * link type and snap length, and a dumper opened from it. Both belong to the writer.
 */
#include "tools/decode/pcap_writer.h"

#include <pcap/pcap.h>

#include "ear/capture/bpf_program.h"

namespace vek::tools {

base::Expected<std::unique_ptr<PcapWriter>, std::string> PcapWriter::open(const std::string& path) {
  // The constructor is private, so make_unique cannot be used. Owning the writer from here on lets
  // the destructor clean up when a later step fails.
  std::unique_ptr<PcapWriter> writer(new PcapWriter());
  writer->pcap_ = ::pcap_open_dead(DLT_EN10MB, static_cast<int>(ear::BPFProgram::snapLength));
  if (writer->pcap_ == nullptr) return base::Unexpected(path + ": cannot write pcap");
  writer->dumper_ = ::pcap_dump_open(writer->pcap_, path.c_str());
  if (writer->dumper_ == nullptr) return base::Unexpected(std::string(::pcap_geterr(writer->pcap_)));
  return writer;
}

PcapWriter::~PcapWriter() {
  // The dumper goes first, as it was opened from the other handle; either may be null after a
  // failed open.
  if (dumper_ != nullptr) ::pcap_dump_close(dumper_);
  if (pcap_ != nullptr) ::pcap_close(pcap_);
}

void PcapWriter::write(const ear::BPFRecordView& record) {
  pcap_pkthdr header{};
  header.ts.tv_sec = record.seconds;
  header.ts.tv_usec = record.microseconds;
  header.caplen = static_cast<bpf_u_int32>(record.captureLength);
  header.len = static_cast<bpf_u_int32>(record.originalLength);
  ::pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, record.frame.data());
}

bool PcapWriter::flush() { return ::pcap_dump_flush(dumper_) == 0; }

}  // namespace vek::tools
