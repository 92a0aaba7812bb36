// BPFDevice: one open capture device bound to one Ethernet interface, with the
// fixed filter installed.
//
// The relay creates one per run, sets it up, reads capture buffers on its pump
// thread and closes it when the relay ends, possibly while a read is blocked on
// another thread. The lock guards the descriptor and every control request but is
// never held across a read: a close during a read returns at once and the last read
// to finish closes the descriptor. Every system call goes through BPFSyscalls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "ear/capture/bpf_error.h"
#include "ear/capture/bpf_record.h"
#include "ear/capture/bpf_syscalls.h"

namespace vek::ear {

struct BPFStats {
  std::uint32_t received = 0;
  std::uint32_t dropped = 0;
  friend bool operator==(const BPFStats&, const BPFStats&) = default;
};

class BPFDevice {
 public:
  static constexpr std::uint32_t defaultBufferSize = 262144;
  // How many control requests `issued` records at most.
  static constexpr std::size_t issuedLimit = 64;

  explicit BPFDevice(std::shared_ptr<BPFSyscalls> sys);
  BPFDevice(const BPFDevice&) = delete;
  BPFDevice& operator=(const BPFDevice&) = delete;
  // Closes the device as `close` does.
  ~BPFDevice();

  // Opens the first free device, binds it to `interfaceName` and configures it in
  // the fixed order, ending with the filter, a flush and the buffer length read
  // back. On failure the device is left closed (or closing, with a read in flight).
  [[nodiscard]] base::Expected<void, BPFError> setup(std::string_view interfaceName, std::uint32_t bufferSize = defaultBufferSize,
                                              bool promiscuous = false, int readTimeoutSeconds = 1);

  // One capture buffer, possibly empty (a time-out, or a read that was interrupted
  // or would block), holding exactly the bytes read; its capacity may be the buffer
  // length.
  [[nodiscard]] base::Expected<std::vector<std::uint8_t>, BPFError> readRaw();
  // One capture buffer, walked into records.
  [[nodiscard]] base::Expected<BPFRecordWalker::Walk, BPFError> readRecords();
  // The device's counters.
  [[nodiscard]] base::Expected<BPFStats, BPFError> stats();
  // The device's see-sent flag; 99 when the device did not write it.
  std::uint32_t seeSent();

  void close();

  // Every request code passed to the control routine, in order (the first 64).
  std::vector<std::uint32_t> issued() const;
  std::uint32_t bufferLength() const;

 private:
  [[nodiscard]] base::Expected<void, BPFError> ioctlLocked(const BPFIoctl::Request& request, void* arg);
  [[nodiscard]] base::Expected<void, BPFError> configure(std::string_view interfaceName, std::uint32_t bufferSize,
                                                  bool promiscuous, int readTimeoutSeconds);
  void closeLocked();

  const std::shared_ptr<BPFSyscalls> sys_;
  mutable std::mutex lock_;
  int fd_ = -1;
  int inFlight_ = 0;
  bool closing_ = false;
  std::vector<std::uint32_t> issued_;
  std::uint32_t bufferLength_ = 0;
  // Where reads land: kept from one read to the next while what they bring is
  // copied out, because a fresh buffer of the full length is cleared first and a
  // read that brings little would pay for all of it. A read that fills it at least
  // half takes it along instead. One that finds it taken by another makes its own.
  std::vector<std::uint8_t> readArea_;
};

}  // namespace vek::ear
