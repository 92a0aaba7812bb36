// PacketRing: a packet socket's receive ring (TPACKET_V3), read frame by frame.
//
// The kernel copies each accepted frame into a block of memory shared with this
// process and hands over whole blocks: when one fills up, or when the retire
// time-out passes with frames in it. Reading a frame costs no system call; a block
// goes back to the kernel once every frame in it has been taken. Each frame can come
// with the kernel's offload header, which tells a packet merged from several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/expected.h"
#include "platform/linux/capture/capture_batch.h"

namespace vek::platform {

struct RingGeometry {
  std::uint32_t blockSize = 1U << 17;  // a multiple of the page size
  std::uint32_t blockCount = 16;
  // How long a block with frames in it stays with the kernel before it is handed
  // over anyway.
  std::uint32_t retireTimeoutMs = 1;
  // Ask for each frame's offload header (PACKET_VNET_HDR). The kernel then drops, and
  // counts as dropped, a merged packet whose offload type the header cannot express.
  bool offloadHeaders = false;
};

class PacketRing {
 public:
  // Switches `fd` to TPACKET_V3 and maps a ring of that geometry; the error number
  // on failure. The socket must not have a ring yet. A kernel without offload headers
  // gives a ring without them.
  [[nodiscard]] static base::Expected<PacketRing, int> map(int fd, const RingGeometry& geometry);

  PacketRing(PacketRing&& other) noexcept;
  PacketRing& operator=(PacketRing&&) = delete;
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;
  ~PacketRing();

  // The next frame of the blocks the kernel has handed over, without taking it; the
  // bytes stay valid until `pop`.
  std::optional<KernelFrame> peek();
  // Takes the frame `peek` showed.
  void pop();
  // How many blocks have gone back to the kernel so far.
  std::uint64_t blocksReleased() const { return released_; }
  // Frames come with their offload headers.
  bool offloadHeaders() const { return offloadHeaders_; }

 private:
  PacketRing(std::uint8_t* memory, std::size_t length, const RingGeometry& geometry, bool offloadHeaders)
      : memory_(memory), length_(length), geometry_(geometry), offloadHeaders_(offloadHeaders) {}

  std::span<std::uint8_t> block(std::size_t index) const;
  bool open();
  void release();

  std::uint8_t* memory_ = nullptr;
  std::size_t length_ = 0;
  RingGeometry geometry_;
  bool offloadHeaders_ = false;
  std::size_t current_ = 0;  // the block being read, or the one the kernel fills next
  bool opened_ = false;      // `current_` is ours and being read
  std::uint32_t framesLeft_ = 0;
  std::size_t offset_ = 0;   // of the next frame inside the current block
  std::size_t filled_ = 0;   // how much of the current block the kernel wrote
  std::size_t prefetched_ = 0;  // how far the current block was asked into the cache
  std::uint64_t released_ = 0;
};

// drainFrames over the ring, compiled beside `peek` and `pop` so that the loop takes
// each frame without a call: out of line, those calls and the frame handed back
// through memory cost more than copying the frame.
DrainResult drainFrames(PacketRing& ring, CaptureBufferWriter& out, const DrainRules& rules, DrainProgress& progress);

}  // namespace vek::platform
