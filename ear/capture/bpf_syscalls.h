// BPFSyscalls: the four operating-system calls a capture device makes, as a seam.
//
// The capture device logic speaks only through this interface, so it runs against
// scripted substitutes in tests and against the host's facility in production.
// Every failing call leaves its error number in errno, as the system calls do.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ear/capture/bpf_program.h"

namespace vek::ear {

class BPFSyscalls {
 public:
  virtual ~BPFSyscalls() = default;

  // Opens capture device `index`; a descriptor, or a negative value and errno.
  virtual int openDevice(int index) = 0;
  // Issues control request `request` with `arg` (null for requests without one);
  // 0 on success, else non-zero and errno.
  virtual int ioctl(int fd, std::uint32_t request, void* arg) = 0;
  // Reads one capture buffer in the record layout; the byte count, or negative and errno.
  virtual ssize_t read(int fd, std::uint8_t* buffer, std::size_t size) = 0;
  virtual void close(int fd) = 0;
};

// The arguments of the control requests, laid out as the capture device takes them.
namespace BPFArgs {

// BIOCSETIF: the interface name from offset 0, NUL-padded to 32 bytes.
struct InterfaceRequest {
  char bytes[32] = {};
};
static_assert(sizeof(InterfaceRequest) == 32);

// BIOCSRTIMEOUT: a time value.
struct Timeout {
  std::int64_t seconds = 0;
  std::int32_t microseconds = 0;
};
static_assert(sizeof(Timeout) == 16);

// BIOCSETF: the instruction count and where the instructions are.
struct Program {
  std::uint32_t count = 0;
  const BPFInsn* instructions = nullptr;
};
static_assert(sizeof(Program) == 16);

// BIOCGSTATS: two counters, received first.
struct Stats {
  std::uint32_t received = 0;
  std::uint32_t dropped = 0;
};
static_assert(sizeof(Stats) == 8);

}  // namespace BPFArgs

}  // namespace vek::ear
