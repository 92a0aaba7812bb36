#include "tools/decode/live_capture.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>

#include "ear/capture/bpf_device.h"
#include "ear/capture/bpf_program.h"
#include "ear/capture/bpf_record.h"
#include "platform/capture.h"
#include "tools/decode/pcap_writer.h"

namespace vek::tools {

namespace {

using Clock = std::chrono::steady_clock;

// Ends the capture from a thread of its own when SIGINT or SIGTERM arrives or the
// time is up, by closing the device: a read blocked on it then returns within the
// device's read time-out. The signals arrive through a signalfd, so no handler and no
// global state is involved; they stay blocked in the calling thread while it runs.
class Stopper {
 public:
  static base::Expected<std::unique_ptr<Stopper>, std::string> start(ear::BPFDevice& device,
                                                                     std::optional<double> seconds) {
    std::unique_ptr<Stopper> stopper(new Stopper());
    sigemptyset(&stopper->signals_);
    sigaddset(&stopper->signals_, SIGINT);
    sigaddset(&stopper->signals_, SIGTERM);
    // Blocked before the thread starts, so that it and this thread both leave the
    // signals to the signalfd.
    if (::pthread_sigmask(SIG_BLOCK, &stopper->signals_, &stopper->previous_) != 0) {
      return base::Unexpected(std::string("cannot block SIGINT and SIGTERM"));
    }
    stopper->masked_ = true;
    stopper->signalFd_ = ::signalfd(-1, &stopper->signals_, SFD_CLOEXEC);
    stopper->wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopper->signalFd_ < 0 || stopper->wakeFd_ < 0) {
      return base::Unexpected(std::string("cannot wait for signals: ") + std::strerror(errno));
    }
    std::optional<Clock::time_point> deadline;
    if (seconds) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
    stopper->thread_ = std::thread([raw = stopper.get(), &device, deadline] { raw->wait(device, deadline); });
    return stopper;
  }

  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  ~Stopper() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof(one));
      thread_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (masked_) {
      // A signal that came late has done its work: it must not end the program now.
      const timespec none{};
      while (::sigtimedwait(&signals_, nullptr, &none) > 0) {
      }
      ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
  }

  // A signal or the time limit ended the capture.
  bool stopped() const { return stopped_.load(); }

 private:
  Stopper() = default;

  void wait(ear::BPFDevice& device, std::optional<Clock::time_point> deadline) {
    pollfd ready[2] = {{.fd = signalFd_, .events = POLLIN, .revents = 0}, {.fd = wakeFd_, .events = POLLIN, .revents = 0}};
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) break;
        timeout = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
      }
      const int polled = ::poll(ready, 2, timeout);
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0 || (ready[0].revents & POLLIN) != 0) break;
      if ((ready[1].revents & POLLIN) != 0) return;  // the capture ended by itself
    }
    stopped_.store(true);
    device.close();
  }

  sigset_t signals_{};
  sigset_t previous_{};
  bool masked_ = false;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopped_ = false;
  std::thread thread_;
};

}  // namespace

base::Expected<void, std::string> readLiveBuffers(const LiveCapture& live, const BufferSink& sink,
                                           std::shared_ptr<ear::BPFSyscalls> sys, std::ostream& notes) {
  ear::BPFDevice device(std::move(sys));
  if (const auto set = device.setup(live.interface, ear::BPFDevice::defaultBufferSize, live.promiscuous, 1); !set) {
    return base::Unexpected(live.interface + ": " + set.error().text());
  }
  std::unique_ptr<PcapWriter> pcap;
  if (!live.writePath.empty()) {
    auto opened = PcapWriter::open(live.writePath, PcapWriter::Existing::overwrite);
    if (!opened) return base::Unexpected(opened.error());
    pcap = std::move(*opened);
  }
  auto stopper = Stopper::start(device, live.seconds);
  if (!stopper) return base::Unexpected(stopper.error());
  notes << "vek-ear-decode: listening on " << live.interface << std::endl;

  std::int64_t remaining = live.count.value_or(std::numeric_limits<std::int64_t>::max());
  std::optional<std::string> failure;
  while (remaining > 0 && !(*stopper)->stopped()) {
    auto buffer = device.readRaw();
    if (!buffer) {
      // A read cut short by the close that ends the capture is the end, not an error.
      if (!(*stopper)->stopped()) failure = live.interface + ": " + buffer.error().text();
      break;
    }
    if (buffer->empty()) continue;
    const std::span<const std::uint8_t> bytes(*buffer);
    std::size_t end = bytes.size();
    std::int64_t taken = 0;
    (void)ear::BPFRecordWalker::visit(bytes, std::nullopt, [&](const ear::BPFRecordView& record) {
      if (taken == remaining) return;
      ++taken;
      if (pcap) pcap->write(record);
      end = static_cast<std::size_t>(record.frame.data() - bytes.data()) + record.frame.size();
    });
    // The last buffer ends with the last record wanted; otherwise buffers go whole.
    remaining -= taken;
    sink(remaining == 0 ? bytes.first(end) : bytes);
  }
  stopper->reset();
  device.close();
  if (pcap && !pcap->flush() && !failure) failure = live.writePath + ": cannot write";
  if (failure) return base::Unexpected(*failure);
  return {};
}

base::Expected<void, std::string> readLiveBuffers(const LiveCapture& live, const BufferSink& sink) {
  return readLiveBuffers(live, sink, platform::defaultBPFSyscalls(), std::cerr);
}

}  // namespace vek::tools
