/*
 * Stands in for the capture system calls with a queue of scripted reads. The code under test reads
 * on its own thread while the test queues results and inspects counters, so one mutex guards the
 * private state. waitUntilHandled joins the two sides by watching for a read that begins after the
 * last scripted one was taken.
 */
#include "ear/testing/scripted_capture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vek::ear::testing {

void ScriptedCapture::queue(Read read) {
  const std::lock_guard guard(mutex_);
  reads_.push_back(std::move(read));
}

// Taking the last read is not enough, since its buffer may still be in processing. With two reads
// queued, the second sets lastTakenAt_ to 2, and only the third call, making readsBegun_ 3,
// satisfies the wait. Gives false if the time runs out.
bool ScriptedCapture::waitUntilHandled() {
  std::unique_lock guard(mutex_);
  // A guard against a broken test hanging, not a measurement.
  return readBegun_.wait_for(guard, std::chrono::seconds(30),
                             [&] { return reads_.empty() && readsBegun_ > lastTakenAt_; });
}

int ScriptedCapture::opens() const {
  const std::lock_guard guard(mutex_);
  return opens_;
}

int ScriptedCapture::closes() const {
  const std::lock_guard guard(mutex_);
  return closes_;
}

std::string ScriptedCapture::boundInterface() const {
  const std::lock_guard guard(mutex_);
  return interface_;
}

bool ScriptedCapture::promiscuous() const {
  const std::lock_guard guard(mutex_);
  return promiscuous_;
}

int ScriptedCapture::openDevice(int) {
  const std::lock_guard guard(mutex_);
  // Failed opens count too, so a test can see retries.
  ++opens_;
  if (openError != 0) {
    errno = openError;
    return -1;
  }
  return 40;
}

int ScriptedCapture::ioctl(int, std::uint32_t request, void* arg) {
  using namespace BPFIoctl;
  const std::lock_guard guard(mutex_);
  // What arg points to depends on the request, so this pointer is used only by those that return a
  // single word. Requests not listed succeed without effect.
  auto* word = static_cast<std::uint32_t*>(arg);
  if (request == BIOCSETIF.code) interface_ = static_cast<BPFArgs::InterfaceRequest*>(arg)->bytes;
  if (request == BIOCPROMISC.code) promiscuous_ = true;
  if (request == BIOCGDLT.code) *word = 1;
  if (request == BIOCGSEESENT.code) *word = 0;
  if (request == BIOCGBLEN.code) *word = 262144;
  if (request == BIOCGSTATS.code) *static_cast<BPFArgs::Stats*>(arg) = stats;
  return 0;
}

ssize_t ScriptedCapture::read(int, std::uint8_t* buffer, std::size_t size) {
  Read next;
  {
    const std::lock_guard guard(mutex_);
    ++readsBegun_;
    // Notifying before the queue is updated is harmless: the waiter cannot check its condition
    // until this block releases the mutex.
    readBegun_.notify_all();
    if (!reads_.empty()) {
      next = std::move(reads_.front());
      reads_.pop_front();
      lastTakenAt_ = readsBegun_;
    } else {
      // Marks an empty queue; errno values are positive, so it cannot be mistaken for a scripted
      // failure.
      next.error = -1;  // nothing queued
    }
  }
  // The sleep is outside the lock, leaving the test free to queue more meanwhile.
  if (next.error == -1) {
    // A short stand-in for the device's read time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  }
  if (next.error != 0) {
    errno = next.error;
    return -1;
  }
  // Bytes beyond the caller's size are dropped, not kept for the next read.
  const std::size_t n = std::min(size, next.buffer.size());
  std::memcpy(buffer, next.buffer.data(), n);
  return static_cast<ssize_t>(n);
}

void ScriptedCapture::close(int) {
  const std::lock_guard guard(mutex_);
  ++closes_;
}

}  // namespace vek::ear::testing
