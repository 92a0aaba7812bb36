// Live capture for vek-ear-decode: a capture device on an interface, whose buffers go
// to the same sink as a file's, until a record count, a time limit, SIGINT or SIGTERM
// ends it.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "ear/capture/bpf_syscalls.h"
#include "tools/capture_file/capture_input.h"
#include "tools/decode/options.h"

#include "base/expected.h"

namespace vek::tools {

// Sets up a capture device on `live.interface` and hands `sink` every buffer read,
// the last one cut after `live.count` records, saving the records as pcap when asked.
// Says on `notes` when it listens. SIGINT and SIGTERM are taken from the calling
// thread for the duration and end the capture cleanly. Returns the error text, if any;
// buffers handed out before an error stand.
[[nodiscard]] base::Expected<void, std::string> readLiveBuffers(const LiveCapture& live, const BufferSink& sink,
                                           std::shared_ptr<ear::BPFSyscalls> sys, std::ostream& notes);

// The same on the platform's capture devices, with notes on standard error.
[[nodiscard]] base::Expected<void, std::string> readLiveBuffers(const LiveCapture& live, const BufferSink& sink);

}  // namespace vek::tools
