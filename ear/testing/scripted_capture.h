// ScriptedCapture: a capture facility for tests of what runs a capture device. Its
// reads hand out the buffers and failures a test queues, in order, and then
// nothing (a short read time-out) until more are queued; it counts what it was
// asked, from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ear/capture/bpf_syscalls.h"

namespace vek::ear::testing {

class ScriptedCapture final : public BPFSyscalls {
 public:
  // One read: a buffer, or the errno it fails with.
  struct Read {
    std::vector<std::uint8_t> buffer;
    int error = 0;
  };

  // Set before the device is set up.
  int openError = 0;  // every open fails with it (e.g. EBUSY)
  BPFArgs::Stats stats{};

  void queue(Read read);
  void queue(std::vector<std::uint8_t> buffer) { queue(Read{std::move(buffer), 0}); }
  void queueFailure(int error) { queue(Read{{}, error}); }

  // True once every queued read has been taken and a further read has begun
  // (bounded wait): whoever reads has then handled all of them.
  [[nodiscard]] bool waitUntilHandled();
  [[nodiscard]] int opens() const;
  [[nodiscard]] int closes() const;
  [[nodiscard]] std::string boundInterface() const;
  [[nodiscard]] bool promiscuous() const;

  int openDevice(int index) override;
  int ioctl(int fd, std::uint32_t request, void* arg) override;
  ssize_t read(int fd, std::uint8_t* buffer, std::size_t size) override;
  void close(int fd) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable readBegun_;
  std::deque<Read> reads_;
  std::size_t readsBegun_ = 0;
  std::size_t lastTakenAt_ = 0;  // readsBegun_ when the last queued read was taken
  int opens_ = 0;
  int closes_ = 0;
  std::string interface_;
  bool promiscuous_ = false;
};

}  // namespace vek::ear::testing
