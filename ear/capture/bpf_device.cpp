/*
 * Takes one capture descriptor from opening to closing: `setup` opens the first free index and
 * hands over to `configure`, which issues the control requests one by one, and `readRaw` and
 * `readRecords` then deliver data. `fd_`, `inFlight_` and `closing_` together decide who closes
 * the descriptor, and they change only under `lock_`. `ioctlLocked` takes that lock itself, so its
 * caller must not hold it, whereas `closeLocked` needs it held. Once `closing_` is set, new
 * requests and reads fail with EBADF while reads already started run to their end.
 */
#include "ear/capture/bpf_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ear/net/interface_name.h"

namespace vek::ear {

namespace {

// Inclusive, so a set-up tries at most 256 indexes, 0 to 255.
constexpr int maxDeviceIndex = 255;
constexpr std::uint32_t ethernetLinkType = 1;
// Neither 0 nor 1, so a flag the device never wrote can be told from a real answer.
constexpr std::uint32_t seeSentPreset = 99;

BPFError ioctlFailed(const BPFIoctl::Request& request, int errnum) {
  return {BPFError::IoctlFailed{std::string(request.name), errnum}};
}

}  // namespace

BPFDevice::BPFDevice(std::shared_ptr<BPFSyscalls> sys) : sys_(std::move(sys)) {}

BPFDevice::~BPFDevice() { close(); }

base::Expected<void, BPFError> BPFDevice::ioctlLocked(const BPFIoctl::Request& request, void* arg) {
  const std::lock_guard guard(lock_);
  // Recorded before the descriptor check, so a request refused for want of an open device counts
  // towards the limit too.
  if (issued_.size() < issuedLimit) issued_.push_back(request.code);
  if (fd_ < 0 || closing_) return base::Unexpected(ioctlFailed(request, EBADF));
  // Cleared first so that a failure which leaves errno alone is not reported with an older call's
  // error.
  errno = 0;
  if (sys_->ioctl(fd_, request.code, arg) != 0) return base::Unexpected(ioctlFailed(request, errno));
  return {};
}

base::Expected<void, BPFError> BPFDevice::setup(std::string_view interfaceName, std::uint32_t bufferSize, bool promiscuous,
                                         int readTimeoutSeconds) {
  if (!validInterfaceName(interfaceName)) return base::Unexpected(BPFError{BPFError::BadInterfaceName{}});
  // A repeated set-up starts afresh. This must come before the lock is taken, as `close` locks the
  // same non-recursive mutex.
  close();
  {
    const std::lock_guard guard(lock_);
    // A read still in flight keeps the old descriptor open until it returns.
    if (closing_) return base::Unexpected(BPFError{BPFError::NoFreeDevice{EBUSY}});
    int lastError = EBUSY;
    for (int index = 0; index <= maxDeviceIndex; ++index) {
      errno = 0;
      const int fd = sys_->openDevice(index);
      if (fd >= 0) {
        fd_ = fd;
        break;
      }
      lastError = errno;
      // Only a busy device is worth passing over: if index 0 gives EBUSY, index 1 is tried, but
      // EACCES at index 0 ends the search and is the error reported.
      if (lastError != EBUSY) break;
    }
    if (fd_ < 0) return base::Unexpected(BPFError{BPFError::NoFreeDevice{lastError}});
  }
  // Runs without the lock, since each step takes it. A `close` from another thread between two
  // steps makes the next step fail with EBADF.
  auto configured = configure(interfaceName, bufferSize, promiscuous, readTimeoutSeconds);
  if (!configured) close();
  return configured;
}

base::Expected<void, BPFError> BPFDevice::configure(std::string_view interfaceName, std::uint32_t bufferSize,
                                             bool promiscuous, int readTimeoutSeconds) {
  using namespace BPFIoctl;
  // BPF accepts a buffer length only before an interface is attached, so this request goes first.
  // The device may write back a different size, hence the local copy and the read-back at the end.
  std::uint32_t size = bufferSize;
  if (auto done = ioctlLocked(BIOCSBLEN, &size); !done) return done;

  BPFArgs::InterfaceRequest interfaceRequest;
  // No length check here: `setup` has already refused names that are too long.
  std::memcpy(interfaceRequest.bytes, interfaceName.data(), interfaceName.size());
  if (auto done = ioctlLocked(BIOCSETIF, &interfaceRequest); !done) return done;

  std::uint32_t linkType = 0;
  if (auto done = ioctlLocked(BIOCGDLT, &linkType); !done) return done;
  if (linkType != ethernetLinkType) return base::Unexpected(BPFError{BPFError::NotEthernet{linkType}});

  std::uint32_t off = 0;
  if (auto done = ioctlLocked(BIOCSSEESENT, &off); !done) return done;
  // Reading the flag back proves the device took it. If the device writes nothing, 99 remains and
  // fails the test for zero just as 1 would.
  std::uint32_t seeSent = seeSentPreset;
  if (auto done = ioctlLocked(BIOCGSEESENT, &seeSent); !done) return done;
  if (seeSent != 0) return base::Unexpected(BPFError{BPFError::SeeSentNotZero{}});

  // Immediate mode lets a read return when a packet arrives instead of waiting for the buffer to
  // fill.
  std::uint32_t on = 1;
  if (auto done = ioctlLocked(BIOCIMMEDIATE, &on); !done) return done;
  BPFArgs::Timeout timeout{.seconds = readTimeoutSeconds, .microseconds = 0};
  if (auto done = ioctlLocked(BIOCSRTIMEOUT, &timeout); !done) return done;
  if (promiscuous) {
    if (auto done = ioctlLocked(BIOCPROMISC, nullptr); !done) return done;
  }

  // The device gets a copy of its own, never the constant table itself.
  std::array<BPFInsn, BPFProgram::instructions.size()> rows = BPFProgram::instructions;
  BPFArgs::Program program{.count = static_cast<std::uint32_t>(rows.size()), .instructions = rows.data()};
  if (auto done = ioctlLocked(BIOCSETF, &program); !done) return done;
  // Whatever was captured before the filter was in place goes.
  if (auto done = ioctlLocked(BIOCFLUSH, nullptr); !done) return done;

  std::uint32_t length = 0;
  // BPF expects reads of exactly its buffer length, so the device's own figure is kept, not the
  // size asked for.
  if (auto done = ioctlLocked(BIOCGBLEN, &length); !done) return done;
  const std::lock_guard guard(lock_);
  bufferLength_ = length;
  return {};
}

base::Expected<std::vector<std::uint8_t>, BPFError> BPFDevice::readRaw() {
  int fd = -1;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> area;
  {
    const std::lock_guard guard(lock_);
    if (fd_ < 0 || bufferLength_ < 1 || closing_) return base::Unexpected(BPFError{BPFError::ReadFailed{EBADF}});
    fd = fd_;
    length = bufferLength_;
    // From here until the matching decrement, `close` can only mark the device as closing, so `fd`
    // stays valid during the unlocked read.
    ++inFlight_;
    if (readArea_.size() == length) area = std::move(readArea_);
  }
  if (area.size() != length) area = std::vector<std::uint8_t>(length);
  errno = 0;
  const ssize_t count = sys_->read(fd, area.data(), area.size());
  // Saved at once, because the allocation and locking below may change errno.
  const int readError = errno;
  const std::size_t got = count > 0 ? std::min(static_cast<std::size_t>(count), area.size()) : 0;
  std::vector<std::uint8_t> buffer;
  // With a length of 262144, a read of 131072 bytes takes the area along, while one of 131071 is
  // copied and leaves the area for reuse.
  if (got >= area.size() / 2) {
    // Mostly full: the area itself goes, and the next read clears a new one, which
    // costs less than copying this one out.
    area.resize(got);
    buffer = std::move(area);
  } else if (got > 0) {
    buffer.assign(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(got));
  }
  {
    const std::lock_guard guard(lock_);
    // With overlapping reads, the first area handed back is kept and later ones are freed.
    if (readArea_.empty() && !area.empty()) readArea_ = std::move(area);
    if (--inFlight_ == 0 && closing_) closeLocked();
  }
  if (count < 0) {
    // Nothing queued yet, or a signal: a reading loop simply reads again.
    if (readError == EAGAIN || readError == EWOULDBLOCK || readError == EINTR) return std::vector<std::uint8_t>{};
    return base::Unexpected(BPFError{BPFError::ReadFailed{readError}});
  }
  return buffer;
}

base::Expected<BPFRecordWalker::Walk, BPFError> BPFDevice::readRecords() {
  auto raw = readRaw();
  if (!raw) return base::Unexpected(std::move(raw).error());
  return BPFRecordWalker::walk(*raw);
}

base::Expected<BPFStats, BPFError> BPFDevice::stats() {
  BPFArgs::Stats counters;
  if (auto done = ioctlLocked(BPFIoctl::BIOCGSTATS, &counters); !done) return base::Unexpected(std::move(done).error());
  return BPFStats{counters.received, counters.dropped};
}

std::uint32_t BPFDevice::seeSent() {
  // A failed request is ignored, so without an open device the preset comes back.
  std::uint32_t flag = seeSentPreset;
  (void)ioctlLocked(BPFIoctl::BIOCGSEESENT, &flag);
  return flag;
}

void BPFDevice::close() {
  const std::lock_guard guard(lock_);
  if (fd_ < 0) return;
  if (inFlight_ == 0) {
    closeLocked();
  } else {
    closing_ = true;
  }
}

// The caller holds `lock_` and has checked that `fd_` is open and no read is in flight. Resetting
// `closing_` is what lets a later `setup` proceed.
void BPFDevice::closeLocked() {
  sys_->close(fd_);
  fd_ = -1;
  closing_ = false;
}

std::vector<std::uint32_t> BPFDevice::issued() const {
  const std::lock_guard guard(lock_);
  return issued_;
}

std::uint32_t BPFDevice::bufferLength() const {
  const std::lock_guard guard(lock_);
  return bufferLength_;
}

}  // namespace vek::ear
