#include "tools/decode/pcap_writer.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "ear/capture/bpf_program.h"

namespace vek::tools {

namespace {

// The file to write, open: a new one, or an existing regular file emptied when
// `existing` allows it. A link at the path is never followed, and a FIFO or a
// device there is never waited on nor written to.
base::Expected<base::UniqueFd, std::string> openTarget(const std::string& path, PcapWriter::Existing existing) {
  constexpr int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  base::UniqueFd fd(::open(path.c_str(), flags | O_EXCL, 0644));
  if (fd) return fd;
  if (errno != EEXIST) return base::Unexpected(path + ": " + std::strerror(errno));
  if (existing == PcapWriter::Existing::refuse) {
    return base::Unexpected(path + ": already exists (--overwrite writes over it)");
  }
  fd.reset(::open(path.c_str(), flags, 0644));
  if (!fd) return base::Unexpected(path + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return base::Unexpected(path + ": not a regular file");
  }
  if (::ftruncate(fd.get(), 0) != 0) return base::Unexpected(path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

base::Expected<std::unique_ptr<PcapWriter>, std::string> PcapWriter::open(const std::string& path, Existing existing) {
  auto target = openTarget(path, existing);
  if (!target) return base::Unexpected(target.error());
  // Back to blocking writes, now that it is known to be a regular file.
  (void)::fcntl(target->get(), F_SETFL, O_WRONLY);
  std::unique_ptr<PcapWriter> writer(new PcapWriter());
  writer->pcap_ = ::pcap_open_dead(DLT_EN10MB, static_cast<int>(ear::BPFProgram::snapLength));
  if (writer->pcap_ == nullptr) return base::Unexpected(path + ": cannot write pcap");
  FILE* file = ::fdopen(target->get(), "wb");
  if (file == nullptr) return base::Unexpected(path + ": " + std::strerror(errno));
  (void)target->release();
  writer->dumper_ = ::pcap_dump_fopen(writer->pcap_, file);
  if (writer->dumper_ == nullptr) {
    ::fclose(file);
    return base::Unexpected(path + ": " + ::pcap_geterr(writer->pcap_));
  }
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
