// WireSegments: a packet the kernel merged from several TCP or UDP segments, cut back
// into the frames that crossed the wire.
//
// Receive offload (GRO) and segmentation offload on virtual links hand a packet socket
// one large packet in place of many wire frames; the socket's offload header says so.
// A capture device on the wire sees the frames, so the backend rebuilds them: every
// segment keeps the merged packet's headers, rewritten as a sender's segmentation
// writes them:
// - IPv4: total length, identification (the first segment's plus the segment's index,
//   as Linux and most NICs number them), header checksum;
// - IPv6: payload length (extension headers are copied as they are);
// - TCP: sequence number (the first plus the payload before the segment); FIN and PSH
//   on the last segment only, CWR on the first only; every other field as merged;
// - UDP (the kernel's UDP segmentation): the length field;
// - the TCP or UDP checksum computed over the segment, as the wire carries it, when the
//   whole segment was captured; otherwise it stays as the merged packet had it (the
//   partial sum the kernel leaves for the hardware to finish).
// A single packet whose checksum the kernel left for the hardware (nothing merged, the
// "needs checksum" flag set) goes the same way as a packet of one segment, so its
// checksum is finished too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vek::platform {

// The kernel's offload header of a packet (struct virtio_net_hdr), in host order.
struct OffloadHeader {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t headerLength = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;

  // VIRTIO_NET_HDR_F_NEEDS_CSUM: the transport checksum holds only the pseudo-header
  // sum; checksumStart and checksumOffset say where it sits.
  static constexpr std::uint8_t needsChecksumFlag = 1;
  // gsoType values; `ecnFlag` may be added to the TCP ones.
  static constexpr std::uint8_t gsoNone = 0;
  static constexpr std::uint8_t gsoTCPv4 = 1;
  static constexpr std::uint8_t gsoUDPFragments = 3;  // UDP by IP fragmentation: not split here
  static constexpr std::uint8_t gsoTCPv6 = 4;
  static constexpr std::uint8_t gsoUDP = 5;           // one UDP datagram per segment
  static constexpr std::uint8_t ecnFlag = 0x80;

  bool merged() const { return gsoType != gsoNone; }
  bool needsChecksum() const { return (flags & needsChecksumFlag) != 0; }
  // Nothing to rewrite: the frame goes as the kernel captured it.
  bool plain() const { return gsoType == gsoNone && (flags & needsChecksumFlag) == 0; }

  friend bool operator==(const OffloadHeader&, const OffloadHeader&) = default;
};

// How one merged packet (or one packet with its checksum unfinished) splits up.
struct SegmentPlan {
  std::uint16_t networkAt = 0;    // the IP header
  std::uint16_t transportAt = 0;  // the TCP or UDP header
  std::uint16_t payloadAt = 0;    // the first payload byte, where the headers end
  bool ipv6 = false;
  bool tcp = false;
  std::uint32_t payloadLength = 0;  // of the whole packet
  std::uint32_t segmentSize = 0;    // payload bytes per segment; the last may carry fewer
  std::uint32_t count = 0;          // at least 1

  friend bool operator==(const SegmentPlan&, const SegmentPlan&) = default;
};

// Headers longer than this (IPv6 extension chains, mostly) are not rewritten.
inline constexpr std::size_t maxSegmentHeaders = 256;

// The plan for an Ethernet frame of `wireLength` bytes, of which `bytes` were captured,
// with the kernel's `offload` header. Nothing when the frame is plain, or when it is
// not TCP or UDP over IPv4 or IPv6 as the header says (an offload type not known here,
// an encapsulation, headers that disagree with the offload header, headers not
// captured whole): such a frame is delivered as it is.
[[nodiscard]] std::optional<SegmentPlan> planSegments(std::span<const std::uint8_t> bytes, std::uint32_t wireLength,
                                                      const OffloadHeader& offload);

// One segment as the wire carried it: its rewritten headers, then its payload as far
// as it was captured.
struct WireSegment {
  std::span<const std::uint8_t> headers;
  std::span<const std::uint8_t> payload;
  std::uint32_t wireLength = 0;
};

// Segment `index` (< plan.count) of the frame `bytes` that `plan` was made for; its
// headers are written into `scratch`, which must outlive the result's use.
WireSegment segment(std::span<const std::uint8_t> bytes, const SegmentPlan& plan, std::uint32_t index,
                    std::array<std::uint8_t, maxSegmentHeaders>& scratch);

// The Internet checksum's running sum (RFC 1071) of `bytes`, for `finishChecksum`.
// Byte pairs are summed in the host's order; `finishChecksum` puts the result back
// in network order.
std::uint64_t checksumSum(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);
// The checksum field's value (network order, as two bytes high first) for `sum`.
std::uint16_t finishChecksum(std::uint64_t sum);

}  // namespace vek::platform
