#include "platform/linux/capture/linux_bpf_syscalls.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/capture.h"
#include "platform/linux/capture/capture_batch.h"
#include "platform/linux/capture/link_counters.h"
#include "platform/linux/capture/merged_packet_filter.h"
#include "platform/linux/capture/packet_ring.h"

namespace vek::platform {

namespace {

using namespace ear::BPFIoctl;
using Clock = std::chrono::steady_clock;

static_assert(sizeof(ear::BPFInsn) == sizeof(sock_filter));
static_assert(offsetof(ear::BPFInsn, code) == offsetof(sock_filter, code) &&
              offsetof(ear::BPFInsn, jt) == offsetof(sock_filter, jt) &&
              offsetof(ear::BPFInsn, jf) == offsetof(sock_filter, jf) &&
              offsetof(ear::BPFInsn, k) == offsetof(sock_filter, k));

constexpr std::uint32_t dltEthernet = 1;
constexpr std::uint32_t dltRaw = 12;
// The ring holds 64 buffers' worth of frames (16 MiB for the usual 256 KiB): enough
// for a reader the scheduler keeps away for some 140 ms while full-size frames come
// in at 100,000 a second, or some 12 ms during a bulk transfer across a virtual link,
// whose merged packets the ring holds whole. Kernel memory, and only while the
// device is open.
constexpr std::size_t ringBuffers = 64;
constexpr std::size_t minRingBytes = std::size_t{2} << 20;
constexpr std::size_t maxRingBytes = std::size_t{64} << 20;
// Blocks of a sixteenth of the ring. Large ones: the kernel wakes a waiting reader
// for every block it hands over, so a block that fills up should bring a full buffer
// or more; and a block holds merged packets of 64 KB by the dozen, where one of
// 128 KiB holds only one and leaves half of itself unused. Small ones: the block
// the reader is in the middle of is lost to the kernel meanwhile.
constexpr std::size_t ringBlocks = 16;
constexpr std::size_t minBlockBytes = std::size_t{128} << 10;
constexpr std::size_t maxBlockBytes = std::size_t{1} << 20;

RingGeometry ringFor(std::uint32_t bufferLength, std::uint32_t retireTimeoutMs) {
  const std::size_t ringBytes = std::clamp(std::size_t{bufferLength} * ringBuffers, minRingBytes, maxRingBytes);
  const std::size_t blockBytes = std::clamp(std::bit_floor(ringBytes / ringBlocks), minBlockBytes, maxBlockBytes);
  return {.blockSize = static_cast<std::uint32_t>(blockBytes),
          .blockCount = static_cast<std::uint32_t>(ringBytes / blockBytes),
          .retireTimeoutMs = retireTimeoutMs,
          .offloadHeaders = true};
}
constexpr std::int64_t longestTimeoutSeconds = 1'000'000'000;
constexpr auto retireInterval = std::chrono::milliseconds(LinuxBPFSyscalls::retireTimeoutMs);
// The least time between two buffers that are not full, as the relay's cap counts
// them: 64 a second at the most even when each follows the last by this little.
constexpr auto handoverSpacing = retireInterval - std::chrono::microseconds(250);
static_assert(std::chrono::seconds(1) / handoverSpacing + 1 <= 64);

// Prepended to every installed program: Linux runs the filter over the frame with
// its VLAN tag already taken out, so a tagged frame is refused here, where the
// filter would have refused it on the wire.
constexpr sock_filter refuseStrippedTag[] = {
    {BPF_LD | BPF_B | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)},
    {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0},
    {BPF_RET | BPF_K, 0, 0, 0},
};
constexpr sock_filter refuseAll[] = {{BPF_RET | BPF_K, 0, 0, 0}};

int attachFilter(int fd, std::span<const sock_filter> rows) {
  sock_fprog program{static_cast<unsigned short>(rows.size()), const_cast<sock_filter*>(rows.data())};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0 ? 0 : errno;
}

std::int64_t realtimeNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

int fail(int error) {
  errno = error;
  return -1;
}

// Milliseconds for poll: rounded up, so a wait never ends before its deadline.
int pollMilliseconds(Clock::duration remaining) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

}  // namespace

std::uint32_t dataLinkType(std::uint16_t hardwareType) {
  switch (hardwareType) {
    case ARPHRD_ETHER:
    case ARPHRD_LOOPBACK:
      return dltEthernet;
    case ARPHRD_NONE:
      return dltRaw;
    default:
      return hardwareType;
  }
}

// One emulated capture device: the socket, its ring and the state BPF keeps per
// descriptor. `lock` guards all of it; a read drops it while waiting.
class LinuxBPFSyscalls::Device {
 public:
  Device(int fd, std::optional<LinkCounters> link) : fd_(fd), link_(std::move(link)) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    ring_.reset();
    ::close(fd_);
  }

  int ioctl(std::uint32_t request, void* arg);
  ssize_t read(std::uint8_t* buffer, std::size_t size);
  OffloadStats offloadStats();

 private:
  int setBufferLength(std::uint32_t& length);
  int setInterface(const ear::BPFArgs::InterfaceRequest& request);
  int setSeeSent(bool seeSent);
  int seeSent(std::uint32_t& flag);
  int setTimeout(const ear::BPFArgs::Timeout& timeout);
  int promiscuous();
  int setFilter(const ear::BPFArgs::Program& program);
  int statistics(ear::BPFArgs::Stats& stats);
  int flush();
  // Why a wait for frames ended in an error, or 0 to wait on.
  int socketError();
  bool interfaceGone();
  // The frames the interface received, and sent when the device sees them, since
  // the counters were last taken; none when the interface does not say.
  std::optional<std::uint64_t> framesSeen();

  const int fd_;
  std::mutex lock_;
  std::uint32_t bufferLength_ = defaultBufferLength;
  std::optional<PacketRing> ring_;  // made when first bound; sized from the buffer length
  bool bound_ = false;
  int interfaceIndex_ = 0;
  std::uint32_t linkType_ = 0;
  bool interfaceGone_ = false;
  bool promiscuous_ = false;
  bool seeSent_ = true;  // BPF's default
  bool kernelIgnoresOutgoing_ = false;
  bool immediate_ = false;
  std::optional<Clock::duration> timeout_;  // none: wait for ever
  Clock::time_point lastHandover_{};        // when a read last returned frames
  // After a flush: frames captured before this instant are discarded, until the ring
  // block that was filling at the time has been read.
  std::int64_t flushedBeforeNs_ = 0;
  std::uint64_t flushBlock_ = 0;
  // Totals since the last flush, from which BIOCGSTATS reports.
  std::uint64_t kernelReceived_ = 0;
  std::uint64_t kernelDropped_ = 0;
  std::uint64_t refused_ = 0;
  OffloadStats offload_;
  // The interface's own counters, asked in the device's network namespace, and
  // where they stood at the last flush.
  std::optional<LinkCounters> link_;
  std::optional<LinkFrames> linkAtFlush_;
  // What a record keeps of a frame: the installed program's length, which the kernel
  // no longer cuts to (merged_packet_filter.h).
  std::uint32_t snapLength_ = UINT32_MAX;
  // Segments of the ring's first frame already delivered by an earlier read.
  DrainProgress progress_;
};

int LinuxBPFSyscalls::Device::ioctl(std::uint32_t request, void* arg) {
  const std::lock_guard guard(lock_);
  const auto word = [arg] { return static_cast<std::uint32_t*>(arg); };
  if (arg == nullptr && request != BIOCFLUSH.code && request != BIOCPROMISC.code) {
    const bool known = std::ranges::any_of(all, [request](const Request& r) { return r.code == request; });
    return fail(known ? EFAULT : EINVAL);
  }
  int error = 0;
  switch (request) {
    case BIOCGBLEN.code:
      *word() = bufferLength_;
      break;
    case BIOCSBLEN.code:
      error = setBufferLength(*word());
      break;
    case BIOCSETF.code:
      error = setFilter(*static_cast<const ear::BPFArgs::Program*>(arg));
      break;
    case BIOCFLUSH.code:
      error = flush();
      break;
    case BIOCPROMISC.code:
      error = promiscuous();
      break;
    case BIOCGDLT.code:
      if (!bound_) return fail(EINVAL);
      *word() = linkType_;
      break;
    case BIOCSETIF.code:
      error = setInterface(*static_cast<const ear::BPFArgs::InterfaceRequest*>(arg));
      break;
    case BIOCSRTIMEOUT.code:
      error = setTimeout(*static_cast<const ear::BPFArgs::Timeout*>(arg));
      break;
    case BIOCGSTATS.code:
      error = statistics(*static_cast<ear::BPFArgs::Stats*>(arg));
      break;
    case BIOCIMMEDIATE.code:
      immediate_ = *word() != 0;
      break;
    case BIOCGSEESENT.code:
      error = seeSent(*word());
      break;
    case BIOCSSEESENT.code:
      error = setSeeSent(*word() != 0);
      break;
    default:
      error = EINVAL;
      break;
  }
  return error == 0 ? 0 : fail(error);
}

int LinuxBPFSyscalls::Device::setBufferLength(std::uint32_t& length) {
  // The ring is sized from the buffer length when the device is bound.
  if (ring_) return EINVAL;
  bufferLength_ = std::clamp(length, minBufferLength, maxBufferLength);
  length = bufferLength_;
  return 0;
}

int LinuxBPFSyscalls::Device::setInterface(const ear::BPFArgs::InterfaceRequest& request) {
  ifreq interface{};
  const auto* end = std::find(request.bytes, request.bytes + IFNAMSIZ, '\0');
  if (end == request.bytes || end == request.bytes + IFNAMSIZ) return ENXIO;
  std::copy(request.bytes, end, interface.ifr_name);
  // Resolved through the socket, so in the network namespace the socket lives in.
  if (::ioctl(fd_, SIOCGIFINDEX, &interface) != 0) return errno == ENODEV ? ENXIO : errno;
  const int index = interface.ifr_ifindex;

  if (!ring_) {
    auto ring = PacketRing::map(fd_, ringFor(bufferLength_, retireTimeoutMs));
    if (!ring) return ring.error();
    ring_.emplace(std::move(*ring));
  }
  if (promiscuous_) {
    // A new interface starts without the old one's membership, as on BPF.
    packet_mreq membership{.mr_ifindex = interfaceIndex_, .mr_type = PACKET_MR_PROMISC, .mr_alen = 0, .mr_address = {}};
    (void)::setsockopt(fd_, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &membership, sizeof(membership));
    promiscuous_ = false;
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = index;
  bound_ = false;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return errno;
  socklen_t length = sizeof(address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return errno;
  bound_ = true;
  interfaceIndex_ = index;
  linkType_ = dataLinkType(address.sll_hatype);
  interfaceGone_ = false;
  return flush();
}

int LinuxBPFSyscalls::Device::setSeeSent(bool seeSent) {
  const int ignore = seeSent ? 0 : 1;
  if (::setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore, sizeof(ignore)) == 0) {
    kernelIgnoresOutgoing_ = true;
  } else if (errno == ENOPROTOOPT) {
    // An older kernel: the reader drops them instead.
    kernelIgnoresOutgoing_ = false;
  } else {
    return errno;
  }
  seeSent_ = seeSent;
  return 0;
}

int LinuxBPFSyscalls::Device::seeSent(std::uint32_t& flag) {
  int ignore = 0;
  socklen_t length = sizeof(ignore);
  if (kernelIgnoresOutgoing_ && ::getsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore, &length) == 0) {
    flag = ignore == 0 ? 1 : 0;
  } else {
    flag = seeSent_ ? 1 : 0;
  }
  return 0;
}

int LinuxBPFSyscalls::Device::setTimeout(const ear::BPFArgs::Timeout& timeout) {
  if (timeout.seconds < 0 || timeout.microseconds < 0 || timeout.microseconds >= 1'000'000) return EINVAL;
  if (timeout.seconds == 0 && timeout.microseconds == 0) {
    timeout_.reset();
  } else {
    timeout_ = std::chrono::seconds(std::min(timeout.seconds, longestTimeoutSeconds)) +
               std::chrono::microseconds(timeout.microseconds);
  }
  return 0;
}

int LinuxBPFSyscalls::Device::promiscuous() {
  if (!bound_) return EINVAL;
  if (promiscuous_) return 0;
  packet_mreq membership{.mr_ifindex = interfaceIndex_, .mr_type = PACKET_MR_PROMISC, .mr_alen = 0, .mr_address = {}};
  if (::setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) return errno;
  promiscuous_ = true;
  return 0;
}

int LinuxBPFSyscalls::Device::setFilter(const ear::BPFArgs::Program& program) {
  // Without a program BPF would deliver every frame, tags and all; Linux cannot show
  // a frame with the tag it stripped, so that is not offered.
  if (program.count == 0 || program.instructions == nullptr || program.count > maxProgramLength) return EINVAL;
  const auto whole = keepLongPacketsWhole({program.instructions, program.count});
  std::vector<sock_filter> rows(std::size(refuseStrippedTag) + whole.rows.size());
  std::memcpy(rows.data(), refuseStrippedTag, sizeof(refuseStrippedTag));
  std::memcpy(rows.data() + std::size(refuseStrippedTag), whole.rows.data(), whole.rows.size() * sizeof(sock_filter));
  if (const int error = attachFilter(fd_, rows)) return error;
  snapLength_ = whole.snapLength;
  return flush();
}

int LinuxBPFSyscalls::Device::statistics(ear::BPFArgs::Stats& stats) {
  tpacket_stats_v3 kernel{};
  socklen_t length = sizeof(kernel);
  if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &kernel, &length) != 0) return errno;
  // Linux counts a dropped frame among the received ones too.
  kernelReceived_ += kernel.tp_packets;
  kernelDropped_ += kernel.tp_drops;
  // A merged packet the kernel counted once was as many frames on the wire as it was
  // split into; one not read yet still counts once.
  const std::uint64_t accepted = kernelReceived_ - std::min(refused_, kernelReceived_) + offload_.extraFrames;
  // The device saw every frame of its interface, matching or not. A virtual link
  // may count a merged packet once, so never fewer than the frames accepted.
  const std::uint64_t received = std::max(accepted, framesSeen().value_or(0));
  stats.received = static_cast<std::uint32_t>(received);
  stats.dropped = static_cast<std::uint32_t>(kernelDropped_);
  return 0;
}

int LinuxBPFSyscalls::Device::flush() {
  if (ring_) {
    (void)discardFrames(*ring_);
    progress_ = {};
    // The block the kernel is filling cannot be read yet; its older frames go by
    // their capture time once it is handed over.
    flushedBeforeNs_ = realtimeNs();
    flushBlock_ = ring_->blocksReleased();
  }
  tpacket_stats_v3 discarded{};
  socklen_t length = sizeof(discarded);
  if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &discarded, &length) != 0) return errno;
  kernelReceived_ = kernelDropped_ = refused_ = 0;
  offload_ = {};
  linkAtFlush_ = bound_ && link_ ? link_->frames(interfaceIndex_) : std::nullopt;
  return 0;
}

std::optional<std::uint64_t> LinuxBPFSyscalls::Device::framesSeen() {
  if (!linkAtFlush_) return std::nullopt;
  const auto now = link_->frames(interfaceIndex_);
  if (!now || now->received < linkAtFlush_->received || now->sent < linkAtFlush_->sent) return std::nullopt;
  const std::uint64_t received = now->received - linkAtFlush_->received;
  return seeSent_ ? received + (now->sent - linkAtFlush_->sent) : received;
}

int LinuxBPFSyscalls::Device::socketError() {
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  // Linux reports an interface going down as well as one going away; BPF reads on
  // through the first and fails after the second, which `interfaceGone` tells.
  return error == ENETDOWN ? 0 : error;
}

bool LinuxBPFSyscalls::Device::interfaceGone() {
  // The kernel unbinds a socket whose interface is unregistered.
  sockaddr_ll address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  interfaceGone_ = address.sll_ifindex != interfaceIndex_;
  return interfaceGone_;
}

ssize_t LinuxBPFSyscalls::Device::read(std::uint8_t* buffer, std::size_t size) {
  std::unique_lock guard(lock_);
  if (!bound_ || interfaceGone_) return fail(ENXIO);
  if (size != bufferLength_ || buffer == nullptr) return fail(EINVAL);
  CaptureBufferWriter out({buffer, size});
  const bool bounded = timeout_.has_value();
  const Clock::time_point deadline = bounded ? Clock::now() + *timeout_ : Clock::time_point::max();
  Clock::time_point looked;
  for (;;) {
    DrainRules rules{.dropOutgoing = !seeSent_ && !kernelIgnoresOutgoing_, .snapLength = snapLength_};
    if (flushedBeforeNs_ != 0 && ring_->blocksReleased() == flushBlock_) {
      rules.flushedBeforeNs = flushedBeforeNs_;
    } else {
      flushedBeforeNs_ = 0;
    }
    // Taken before the drain, so that the spacing of buffers is that of the wake-ups
    // that brought them, whatever each drain took.
    looked = Clock::now();
    const DrainResult drained = drainFrames(*ring_, out, rules, progress_);
    refused_ += drained.refused;
    offload_.split += drained.split;
    offload_.extraFrames += drained.extraSegments;
    offload_.unknown += drained.unknownOffload;
    if (drained.full) break;
    // Immediate mode hands over what it has, but no sooner than `handoverSpacing`
    // after the last buffer: under heavy traffic a buffer fills meanwhile, instead of
    // every ring block becoming a buffer of its own.
    const bool holding = immediate_ && !out.empty();
    if (holding && looked >= lastHandover_ + handoverSpacing) break;
    if (looked >= deadline) break;
    // Frames held back wait for the ring's next block, not for a timer of their own:
    // the kernel hands blocks over once a retire interval, and a wake-up of the
    // reader between two of them would bring nothing to hand over and cost more
    // than the frames. The spacing is a little shorter than the interval, so that
    // the block due next is taken although the reader woke a trifle early for it
    // the time before; and should the ring fall silent, or one hand-over be missed
    // by more than that, the held frames go half an interval later.
    const Clock::time_point until =
        holding ? std::min(deadline, lastHandover_ + handoverSpacing + retireInterval / 2) : deadline;
    const int waitFor = until == Clock::time_point::max() ? -1 : pollMilliseconds(until - looked);
    guard.unlock();
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, waitFor);
    const int pollError = errno;
    guard.lock();
    if (polled < 0) {
      if (out.empty()) return fail(pollError);
      break;
    }
    if ((ready.revents & POLLERR) != 0) {
      if (const int error = socketError(); error != 0) {
        if (out.empty()) return fail(error);
        break;
      }
    }
  }
  // An interface that went away shows only as silence once its down report is read.
  if (out.empty() && interfaceGone()) return fail(ENXIO);
  if (!out.empty()) lastHandover_ = looked;
  return static_cast<ssize_t>(out.size());
}

LinuxBPFSyscalls::OffloadStats LinuxBPFSyscalls::Device::offloadStats() {
  const std::lock_guard guard(lock_);
  return offload_;
}

LinuxBPFSyscalls::~LinuxBPFSyscalls() = default;

std::shared_ptr<LinuxBPFSyscalls::Device> LinuxBPFSyscalls::find(int fd) const {
  const std::lock_guard guard(lock_);
  const auto found = devices_.find(fd);
  return found == devices_.end() ? nullptr : found->second;
}

int LinuxBPFSyscalls::openDevice(int /*index*/) {
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (const int error = attachFilter(fd, refuseAll)) {
    ::close(fd);
    return fail(error);
  }
  const std::lock_guard guard(lock_);
  // Opened with the packet socket, so that both belong to one network namespace.
  devices_.insert_or_assign(fd, std::make_shared<Device>(fd, LinkCounters::open()));
  return fd;
}

int LinuxBPFSyscalls::ioctl(int fd, std::uint32_t request, void* arg) {
  const auto device = find(fd);
  return device ? device->ioctl(request, arg) : fail(EBADF);
}

ssize_t LinuxBPFSyscalls::read(int fd, std::uint8_t* buffer, std::size_t size) {
  const auto device = find(fd);
  return device ? device->read(buffer, size) : fail(EBADF);
}

std::optional<LinuxBPFSyscalls::OffloadStats> LinuxBPFSyscalls::offloadStats(int fd) const {
  const auto device = find(fd);
  if (!device) return std::nullopt;
  return device->offloadStats();
}

void LinuxBPFSyscalls::close(int fd) {
  std::shared_ptr<Device> device;
  {
    const std::lock_guard guard(lock_);
    const auto found = devices_.find(fd);
    if (found == devices_.end()) return;
    device = std::move(found->second);
    devices_.erase(found);
  }
  // The socket closes when the last holder lets go: here, or a read still running.
}

// One instance for the process: descriptors are unique process-wide and each keeps
// its own state, so every device can share it.
std::shared_ptr<ear::BPFSyscalls> defaultBPFSyscalls() {
  static const auto shared = std::make_shared<LinuxBPFSyscalls>();
  return shared;
}

}  // namespace vek::platform
