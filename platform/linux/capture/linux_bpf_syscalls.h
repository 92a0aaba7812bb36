// LinuxBPFSyscalls: the capture device's four calls on Linux, where there are no BPF
// devices. Each opened device is a packet socket (AF_PACKET) that emulates the BIOC
// control requests and returns capture buffers in the record layout.
//
// How each request is emulated:
// - open: a raw packet socket of protocol 0 (nothing queues before it is bound) with
//   a reject-all filter, so nothing queues before the real filter either. The device
//   index means nothing here: every open succeeds unless the kernel refuses.
// - BIOCSBLEN / BIOCGBLEN: the buffer length a read must ask for, clamped to
//   [minBufferLength, maxBufferLength]; fixed once bound (EINVAL), as on BPF.
// - BIOCSETIF: binds to the interface for every protocol and maps a receive ring
//   (TPACKET_V3) sized from the buffer length; an unknown name gives ENXIO.
// - BIOCGDLT: 1 for Ethernet-framed links (Ethernet, loopback), 12 for raw-IP links,
//   otherwise the Linux link type itself.
// - BIOCSSEESENT / BIOCGSEESENT: PACKET_IGNORE_OUTGOING; where the kernel lacks it,
//   frames the host sent are dropped here instead. The flag read back is the truth.
// - BIOCIMMEDIATE / BIOCSRTIMEOUT: how a read waits. Immediate: return whatever is
//   queued, else wait up to the time-out for the first frames; but never sooner than
//   a quarter of a millisecond short of `retireTimeoutMs` after the previous read
//   returned frames (unless the buffer is full), so that a device hands over at most
//   64 buffers a second and under heavy traffic full ones. Frames held back go with
//   the ring's next block, or half an interval later when none comes. Otherwise:
//   wait until the buffer is full or the time-out passes. A time-out of 0 waits for
//   ever; a read that times out returns 0 bytes. The ring hands frames over in
//   blocks, at the latest `retireTimeoutMs` after they arrived, so "at once" means
//   within that.
// - BIOCPROMISC: PACKET_ADD_MEMBERSHIP with PACKET_MR_PROMISC, once per device.
// - BIOCSETF: SO_ATTACH_FILTER with the same rows behind three rows that refuse
//   frames whose VLAN tag the kernel took out before the filter ran: on the wire the
//   tag sits where the filter reads the EtherType. The rows keep a packet longer than
//   their snap length whole (merged_packet_filter.h); records are cut to it here. Then
//   a flush, as on BPF.
// - BIOCFLUSH: discards what is queued and resets the counters, as on BPF.
// - BIOCGSTATS: `received` counts every frame the device saw since it was bound or
//   flushed, as on BPF, whether the filter took it or not: the frames the interface
//   itself counted received (and sent, while the device sees sent frames), from its
//   link counters (link_counters.h); never fewer than the frames the filter
//   accepted, delivered or dropped, with a merged packet counted as the wire frames
//   it was split into once it has been read (a virtual link counts it once), and
//   those alone when the interface gives no counters. `dropped` counts, from
//   PACKET_STATISTICS accumulated across calls (Linux resets them on every read; BPF
//   does not), the packets the ring had no room for, merged or not, and those merged
//   in a way the offload header cannot express (the kernel drops them when offload
//   headers are on).
// - any other request: -1 with EINVAL; a null argument where one is needed: EFAULT.
// - read: every frame queued, up to the buffer size, as records in one buffer; the
//   size must equal the buffer length (EINVAL otherwise), the device must be bound
//   (ENXIO otherwise). An interrupted wait with nothing to return gives EINTR; an
//   interface that disappeared gives ENXIO. A packet the kernel merged from TCP or
//   UDP segments (receive offload, or segmentation offload on a virtual link) becomes
//   one record per wire segment, all with its capture time (wire_segments.h); a
//   merged packet of another kind is delivered as it is and counted. A buffer that
//   fills in the middle of a merged packet ends there; the next read goes on.
//
// Thread safety: each device has its own lock, never held while a read waits, so one
// thread may read while others issue control requests on the same descriptor.
// `close` waits for nothing: a read still running keeps the socket until it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ear/capture/bpf_syscalls.h"

namespace vek::platform {

class LinuxBPFSyscalls final : public ear::BPFSyscalls {
 public:
  // BPF's own default before BIOCSBLEN.
  static constexpr std::uint32_t defaultBufferLength = 4096;
  // Room for at least a few records of the largest frame the filter keeps.
  static constexpr std::uint32_t minBufferLength = 4096;
  static constexpr std::uint32_t maxBufferLength = 16U << 20;
  // BPF refuses longer programs.
  static constexpr std::uint32_t maxProgramLength = 512;
  // How long frames may wait in a ring block before it is handed over. Too short to
  // notice, long enough that a steady trickle of frames costs at most about 60
  // wake-ups and buffers a second rather than one per frame: the relay forwards 64
  // buffers a second at most, and each wake-up costs the reader more than the frames.
  static constexpr std::uint32_t retireTimeoutMs = 16;

  LinuxBPFSyscalls() = default;
  LinuxBPFSyscalls(const LinuxBPFSyscalls&) = delete;
  LinuxBPFSyscalls& operator=(const LinuxBPFSyscalls&) = delete;
  // Closes the sockets still open.
  ~LinuxBPFSyscalls() override;

  int openDevice(int index) override;
  int ioctl(int fd, std::uint32_t request, void* arg) override;
  ssize_t read(int fd, std::uint8_t* buffer, std::size_t size) override;
  void close(int fd) override;

  // What a device did with packets the kernel merged, since it was bound, its filter
  // set or its queue flushed.
  struct OffloadStats {
    // Merged packets delivered as their wire frames.
    std::uint64_t split = 0;
    // How many more records those made than packets: wire frames minus packets.
    std::uint64_t extraFrames = 0;
    // Merged packets of an offload type or layout not split here, delivered whole.
    std::uint64_t unknown = 0;

    friend bool operator==(const OffloadStats&, const OffloadStats&) = default;
  };
  // The counters of device `fd`; nothing for a descriptor not open here.
  std::optional<OffloadStats> offloadStats(int fd) const;

 private:
  class Device;
  std::shared_ptr<Device> find(int fd) const;

  mutable std::mutex lock_;
  std::unordered_map<int, std::shared_ptr<Device>> devices_;
};

// The BIOCGDLT value of a Linux link type (ARPHRD_*).
std::uint32_t dataLinkType(std::uint16_t hardwareType);

}  // namespace vek::platform
