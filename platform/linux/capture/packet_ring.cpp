#include "platform/linux/capture/packet_ring.h"

#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "base/byte_cursor.h"

namespace vek::platform {

namespace {

// The nominal frame slot; TPACKET_V3 packs frames by their real size, but the kernel
// still checks the slot count against the blocks.
constexpr std::uint32_t frameSlot = 2048;
constexpr std::size_t frameHeaderSize = sizeof(tpacket3_hdr);
// struct virtio_net_hdr of linux/virtio_net.h, whose other declarations are not C++.
struct VirtioNetHeader {
  std::uint8_t flags;
  std::uint8_t gsoType;
  std::uint16_t headerLength;
  std::uint16_t gsoSize;
  std::uint16_t checksumStart;
  std::uint16_t checksumOffset;
};
static_assert(sizeof(VirtioNetHeader) == 10);
// Where the kernel puts the frame's link-layer address (sockaddr_ll) after the header.
constexpr std::size_t linkAddressAt =
    (sizeof(tpacket3_hdr) + TPACKET_ALIGNMENT - 1) & ~std::size_t{TPACKET_ALIGNMENT - 1};

// How far ahead of the frame being read the block is asked into the cache. Another
// CPU wrote it, so each line comes from afar: asked for early, the lines of the next
// frames arrive while this one is copied, instead of one wait per line. A few
// full-size frames, or a few dozen small ones.
constexpr std::size_t prefetchDistance = 4096;
constexpr std::size_t cacheLine = 64;

// A field of a kernel header in the ring, in the host's byte order. The caller has
// checked that the header lies inside the block.
template <typename T>
T load(const std::uint8_t* header, std::size_t at) {
  return base::byte_order::load<T>(header + at, std::endian::native);
}

std::atomic_ref<std::uint32_t> blockStatus(std::span<std::uint8_t> block) {
  auto* descriptor = reinterpret_cast<tpacket_block_desc*>(block.data());
  return std::atomic_ref<std::uint32_t>(descriptor->hdr.bh1.block_status);
}

}  // namespace

base::Expected<PacketRing, int> PacketRing::map(int fd, const RingGeometry& geometry) {
  const int version = TPACKET_V3;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0) return base::Unexpected(errno);
  bool offloadHeaders = false;
  if (geometry.offloadHeaders) {
    // Before the ring: the kernel lays out the frame slots by it.
    const int on = 1;
    offloadHeaders = ::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof(on)) == 0;
  }
  tpacket_req3 request{};
  request.tp_block_size = geometry.blockSize;
  request.tp_block_nr = geometry.blockCount;
  request.tp_frame_size = frameSlot;
  request.tp_frame_nr = geometry.blockSize / frameSlot * geometry.blockCount;
  request.tp_retire_blk_tov = geometry.retireTimeoutMs;
  if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof(request)) != 0) return base::Unexpected(errno);
  const std::size_t length = std::size_t{geometry.blockSize} * geometry.blockCount;
  // No MAP_POPULATE: the socket maps every page of the ring itself, and a second
  // pass over them would only cost the time of a whole ring's worth of lookups.
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    const int error = errno;
    // Without its mapping the ring would swallow frames nobody can read.
    tpacket_req3 none{};
    (void)::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof(none));
    return base::Unexpected(error);
  }
  return PacketRing(static_cast<std::uint8_t*>(memory), length, geometry, offloadHeaders);
}

PacketRing::PacketRing(PacketRing&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      geometry_(other.geometry_),
      offloadHeaders_(other.offloadHeaders_),
      current_(other.current_),
      opened_(other.opened_),
      framesLeft_(other.framesLeft_),
      offset_(other.offset_),
      filled_(other.filled_),
      prefetched_(other.prefetched_),
      released_(other.released_) {}

PacketRing::~PacketRing() {
  if (memory_ != nullptr) ::munmap(memory_, length_);
}

std::span<std::uint8_t> PacketRing::block(std::size_t index) const {
  return {memory_ + index * geometry_.blockSize, geometry_.blockSize};
}

bool PacketRing::open() {
  const auto current = block(current_);
  if ((blockStatus(current).load(std::memory_order_acquire) & TP_STATUS_USER) == 0) return false;
  tpacket_block_desc descriptor;
  std::memcpy(&descriptor, current.data(), sizeof(descriptor));
  opened_ = true;
  framesLeft_ = descriptor.hdr.bh1.num_pkts;
  offset_ = descriptor.hdr.bh1.offset_to_first_pkt;
  filled_ = std::min<std::size_t>(descriptor.hdr.bh1.blk_len, current.size());
  prefetched_ = offset_;
  return true;
}

void PacketRing::release() {
  blockStatus(block(current_)).store(TP_STATUS_KERNEL, std::memory_order_release);
  opened_ = false;
  framesLeft_ = 0;
  current_ = (current_ + 1) % geometry_.blockCount;
  ++released_;
}

std::optional<KernelFrame> PacketRing::peek() {
  while (opened_ || open()) {
    const auto current = block(current_);
    const base::ByteCursor bytes(current);
    // A block whose frames run out, or whose offsets point outside it, goes back.
    if (framesLeft_ == 0 || !bytes.fits(offset_, frameHeaderSize)) {
      release();
      continue;
    }
    // Field by field, straight from the ring: a copy of the whole header read back
    // in other widths stalls on every frame.
    const std::uint8_t* at = current.data() + offset_;
    const auto mac = load<std::uint16_t>(at, offsetof(tpacket3_hdr, tp_mac));
    const auto snapLength = load<std::uint32_t>(at, offsetof(tpacket3_hdr, tp_snaplen));
    const std::size_t frameAt = offset_ + mac;
    if (!bytes.fits(frameAt, snapLength) || !bytes.fits(offset_ + linkAddressAt, sizeof(sockaddr_ll))) {
      release();
      continue;
    }
    for (const std::size_t ahead = std::min(offset_ + prefetchDistance, filled_); prefetched_ < ahead;
         prefetched_ += cacheLine) {
      __builtin_prefetch(current.data() + prefetched_);
    }
    const std::uint8_t packetType = bytes.u8(offset_ + linkAddressAt + offsetof(sockaddr_ll, sll_pkttype));
    OffloadHeader offload;
    // The kernel writes the offload header just before the frame, in its own byte order.
    if (offloadHeaders_ && frameAt >= offset_ + linkAddressAt + sizeof(sockaddr_ll) + sizeof(VirtioNetHeader)) {
      const std::uint8_t* raw = current.data() + frameAt - sizeof(VirtioNetHeader);
      offload = {.flags = load<std::uint8_t>(raw, offsetof(VirtioNetHeader, flags)),
                 .gsoType = load<std::uint8_t>(raw, offsetof(VirtioNetHeader, gsoType)),
                 .headerLength = load<std::uint16_t>(raw, offsetof(VirtioNetHeader, headerLength)),
                 .gsoSize = load<std::uint16_t>(raw, offsetof(VirtioNetHeader, gsoSize)),
                 .checksumStart = load<std::uint16_t>(raw, offsetof(VirtioNetHeader, checksumStart)),
                 .checksumOffset = load<std::uint16_t>(raw, offsetof(VirtioNetHeader, checksumOffset))};
    }
    const auto status = load<std::uint32_t>(at, offsetof(tpacket3_hdr, tp_status));
    const auto vlanTag = load<std::uint32_t>(at, offsetof(tpacket3_hdr, hv1) + offsetof(tpacket_hdr_variant1, tp_vlan_tci));
    return KernelFrame{
        .seconds = load<std::uint32_t>(at, offsetof(tpacket3_hdr, tp_sec)),
        .nanoseconds = load<std::uint32_t>(at, offsetof(tpacket3_hdr, tp_nsec)),
        .wireLength = load<std::uint32_t>(at, offsetof(tpacket3_hdr, tp_len)),
        .bytes = bytes.bytes(frameAt, snapLength),
        .tagStripped = (status & TP_STATUS_VLAN_VALID) != 0 || vlanTag != 0,
        .outgoing = packetType == PACKET_OUTGOING,
        .offload = offload,
    };
  }
  return std::nullopt;
}

void PacketRing::pop() {
  if (!opened_) return;
  const auto current = block(current_);
  // tp_next_offset, the header's first field, in the host's byte order.
  std::uint32_t next = 0;
  if (base::ByteCursor(current).fits(offset_, sizeof(next))) std::memcpy(&next, current.data() + offset_, sizeof(next));
  if (--framesLeft_ == 0 || next == 0) {
    release();
    return;
  }
  offset_ += next;
}

// Flattened: the compiler would otherwise keep `peek` a call of its own.
[[gnu::flatten]] DrainResult drainFrames(PacketRing& ring, CaptureBufferWriter& out, const DrainRules& rules,
                                         DrainProgress& progress) {
  return drainFrames<PacketRing>(ring, out, rules, progress);
}

}  // namespace vek::platform
