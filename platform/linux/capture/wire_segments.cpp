/*
 * Splits a packet that the kernel merged, or left with an unfinished checksum, into frames with
 * rewritten headers. planSegments does all the validation once and records offsets and sizes in a
 * plan; segment then builds one frame per index from that plan without checking again. Headers go
 * into the caller's scratch buffer while payload stays a view of the captured bytes. Both
 * checksums come from chained checksumSum calls closed by finishChecksum.
 */
#include "platform/linux/capture/wire_segments.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/byte_cursor.h"

namespace vek::platform {

namespace {

constexpr std::size_t ethernetHeader = 14;
constexpr std::uint16_t etherIPv4 = 0x0800;
constexpr std::uint16_t etherIPv6 = 0x86DD;
constexpr std::uint8_t protoTCP = 6;
constexpr std::uint8_t protoUDP = 17;
constexpr std::size_t ipv4MinHeader = 20;
constexpr std::size_t ipv6Header = 40;
constexpr std::size_t tcpMinHeader = 20;
constexpr std::size_t udpHeader = 8;
constexpr std::size_t tcpChecksumAt = 16;
constexpr std::size_t udpChecksumAt = 6;
constexpr std::uint8_t tcpFIN = 0x01, tcpPSH = 0x08, tcpCWR = 0x80;

// Keeps only the low 16 bits of the value, so an IPv4 identification of 0xFFFF plus 1 wraps to 0.
void put16(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

void put32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
  put16(out, at, value >> 16);
  put16(out, at + 2, value);
}

std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) {
  return std::uint32_t{get16(in, at)} << 16 | get16(in, at + 2);
}

// What an offload type may carry: TCP, UDP, or either when nothing was merged and
// only the checksum is unfinished.
struct Allowed {
  bool tcp = false;
  bool udp = false;
  bool ipv4 = true;
  bool ipv6 = true;
};

// The ECN bit is masked off first, so a TCP type with or without it maps to the same case.
std::optional<Allowed> allowedBy(const OffloadHeader& offload) {
  switch (offload.gsoType & ~OffloadHeader::ecnFlag) {
    case OffloadHeader::gsoNone:
      return Allowed{.tcp = true, .udp = true};
    case OffloadHeader::gsoTCPv4:
      return Allowed{.tcp = true, .ipv6 = false};
    case OffloadHeader::gsoTCPv6:
      return Allowed{.tcp = true, .ipv4 = false};
    case OffloadHeader::gsoUDP:
      return Allowed{.udp = true};
    default:  // a type not split here
      return std::nullopt;
  }
}

}  // namespace

std::optional<SegmentPlan> planSegments(std::span<const std::uint8_t> bytes, std::uint32_t wireLength,
                                        const OffloadHeader& offload) {
  if (offload.plain()) return std::nullopt;
  const auto allowed = allowedBy(offload);
  // gsoSize becomes the divisor of the segment count below, so a merged packet with size 0 has to
  // stop here.
  if (!allowed || (offload.merged() && offload.gsoSize == 0)) return std::nullopt;
  const base::ByteCursor in(bytes);
  if (!in.fits(0, ethernetHeader)) return std::nullopt;

  SegmentPlan plan;
  plan.networkAt = ethernetHeader;
  const std::size_t n = ethernetHeader;
  std::size_t transportAt = 0;
  // The end of the IP packet, not of the frame: short frames carry Ethernet padding that must not
  // count as payload. A 60-byte frame with an IPv4 total length of 40 ends at 14 + 40 = 54.
  std::size_t end = wireLength;
  std::uint8_t proto = 0;
  switch (in.be16(12)) {
    case etherIPv4: {
      if (!allowed->ipv4 || !in.fits(n, ipv4MinHeader) || in.u8(n) >> 4 != 4) return std::nullopt;
      // The low nibble counts 32-bit words, so 5 means 20 bytes. The mask 0x3FFF below covers the
      // more-fragments bit and the fragment offset but leaves out don't-fragment.
      const std::size_t headerLength = static_cast<std::size_t>(in.u8(n) & 0x0F) * 4;
      // A fragment is never a merged packet, and its transport header may not be there.
      if (headerLength < ipv4MinHeader || (in.be16(n + 6) & 0x3FFF) != 0) return std::nullopt;
      transportAt = n + headerLength;
      proto = in.u8(n + 9);
      // 0 where the packet outgrew the field (BIG TCP): the wire length tells.
      if (const std::uint16_t total = in.be16(n + 2); total != 0) end = std::min<std::size_t>(end, n + total);
      break;
    }
    case etherIPv6: {
      if (!allowed->ipv6 || !in.fits(n, ipv6Header) || in.u8(n) >> 4 != 6) return std::nullopt;
      plan.ipv6 = true;
      transportAt = n + ipv6Header;
      proto = in.u8(n + 6);
      if (offload.needsChecksum() && offload.checksumStart > transportAt) {
        // Extension headers: the kernel's checksum position says where they end, its
        // offset which protocol follows.
        transportAt = offload.checksumStart;
        // Any offset other than TCP's is taken as UDP for now; the checksum position test further
        // down refuses it unless it is 6.
        proto = offload.checksumOffset == tcpChecksumAt ? protoTCP : protoUDP;
      }
      // The IPv6 field leaves out the fixed 40-byte header but counts extension headers, hence the
      // different sum from IPv4.
      if (const std::uint16_t payload = in.be16(n + 4); payload != 0) {
        end = std::min<std::size_t>(end, n + ipv6Header + payload);
      }
      break;
    }
    default:
      return std::nullopt;
  }
  plan.tcp = proto == protoTCP;
  if (!(plan.tcp ? allowed->tcp : proto == protoUDP && allowed->udp)) return std::nullopt;
  if (offload.needsChecksum() &&
      (offload.checksumStart != transportAt || offload.checksumOffset != (plan.tcp ? tcpChecksumAt : udpChecksumAt))) {
    return std::nullopt;
  }
  std::size_t transportHeader = udpHeader;
  if (plan.tcp) {
    if (!in.fits(transportAt, tcpMinHeader)) return std::nullopt;
    // The data offset is in 32-bit words in the high nibble: 0x50 gives 5 * 4 = 20 bytes.
    transportHeader = static_cast<std::size_t>(in.u8(transportAt + 12) >> 4) * 4;
    if (transportHeader < tcpMinHeader) return std::nullopt;
  }
  const std::size_t payloadAt = transportAt + transportHeader;
  // These bounds let segment copy the headers into its 256-byte scratch, make the offsets fit 16
  // bits, and keep end - payloadAt from wrapping below zero.
  if (payloadAt > maxSegmentHeaders || !in.fits(0, payloadAt) || payloadAt > end) return std::nullopt;

  plan.transportAt = static_cast<std::uint16_t>(transportAt);
  plan.payloadAt = static_cast<std::uint16_t>(payloadAt);
  plan.payloadLength = static_cast<std::uint32_t>(end - payloadAt);
  if (offload.merged()) {
    plan.segmentSize = offload.gsoSize;
    // Rounds up: 3000 payload bytes at 1448 give 4447 / 1448 = 3 segments of 1448, 1448 and 104.
    // An empty payload would give 0, so the minimum of 1 still delivers the headers.
    plan.count = std::max<std::uint32_t>(1, (plan.payloadLength + plan.segmentSize - 1) / plan.segmentSize);
  } else {
    plan.segmentSize = plan.payloadLength;
    plan.count = 1;
  }
  return plan;
}

WireSegment segment(std::span<const std::uint8_t> bytes, const SegmentPlan& plan, std::uint32_t index,
                    std::array<std::uint8_t, maxSegmentHeaders>& scratch) {
  const std::span<std::uint8_t> out(scratch.data(), plan.payloadAt);
  // Each call starts from the merged packet's own headers, so segments can be built in any order.
  std::memcpy(out.data(), bytes.data(), out.size());
  const std::uint32_t before = index * plan.segmentSize;
  // An index of plan.count or more could make this subtraction wrap. With 3000 bytes at 1448,
  // index 2 has 2896 before it and gets the last 104.
  const std::uint32_t length = std::min(plan.segmentSize, plan.payloadLength - before);
  const std::uint32_t wireLength = plan.payloadAt + length;
  const std::size_t n = plan.networkAt, t = plan.transportAt;

  if (plan.ipv6) {
    put16(out, n + 4, wireLength - static_cast<std::uint32_t>(n + ipv6Header));
  } else {
    put16(out, n + 2, wireLength - static_cast<std::uint32_t>(n));
    put16(out, n + 4, get16(out, n + 4) + index);
    // The field is part of the summed range, so it must be zero first, and the length and
    // identification must already be final.
    put16(out, n + 10, 0);
    put16(out, n + 10, finishChecksum(checksumSum(out.subspan(n, t - n))));
  }
  const std::size_t checksumAt = t + (plan.tcp ? tcpChecksumAt : udpChecksumAt);
  if (plan.tcp) {
    put32(out, t + 4, get32(out, t + 4) + before);
    std::uint8_t flags = out[t + 13];
    // For a packet of one segment neither condition holds, so its flags stay as they were.
    if (index != 0) flags &= static_cast<std::uint8_t>(~tcpCWR);
    if (index + 1 != plan.count) flags &= static_cast<std::uint8_t>(~(tcpFIN | tcpPSH));
    out[t + 13] = flags;
  } else {
    put16(out, t + 4, wireLength - static_cast<std::uint32_t>(t));
  }

  const std::size_t payloadAt = plan.payloadAt + std::size_t{before};
  // With 2000 bytes captured and 54 of headers, segment 1 starts at 1502 and has 498 of its 1448
  // bytes. A segment wholly past the capture gets an empty payload, and the clamped start keeps
  // subspan in range.
  const std::size_t captured = bytes.size() > payloadAt ? std::min<std::size_t>(length, bytes.size() - payloadAt) : 0;
  const auto payload = bytes.subspan(std::min(payloadAt, bytes.size()), captured);
  if (captured == length) {
    // The pseudo-header: both addresses, the protocol and the transport length.
    const std::uint32_t transportLength = wireLength - static_cast<std::uint32_t>(t);
    // Length, three zero bytes and protocol follow the IPv6 layout. IPv4 arranges them
    // differently, but the sum is the same because zero words add nothing.
    std::array<std::uint8_t, 8> tail{};
    put32(tail, 0, transportLength);
    tail[7] = plan.tcp ? protoTCP : protoUDP;
    const auto addresses = plan.ipv6 ? out.subspan(n + 8, 32) : out.subspan(n + 12, 8);
    put16(out, checksumAt, 0);
    std::uint64_t sum = checksumSum(addresses);
    sum = checksumSum(tail, sum);
    // An odd-length span is padded with a zero byte, so only the last one in the chain may be odd.
    // The addresses, the tail and the transport header are all even; the payload therefore comes
    // last.
    sum = checksumSum(out.subspan(t), sum);
    sum = checksumSum(payload, sum);
    std::uint16_t checksum = finishChecksum(sum);
    // UDP sends a zero sum as all ones: zero means "no checksum" there.
    if (!plan.tcp && checksum == 0) checksum = 0xFFFF;
    put16(out, checksumAt, checksum);
  }
  // The headers point into scratch, so the next call with the same buffer overwrites them.
  return {.headers = out, .payload = payload, .wireLength = wireLength};
}

std::uint64_t checksumSum(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  // Eight bytes at a time, as two 32-bit halves: one's-complement addition does not
  // care how the 16-bit words are grouped, and 64 bits hold the carries of any packet.
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, sizeof(word));
    // Adding the halves separately into 64 bits keeps carries that a direct 64-bit addition of
    // words would lose.
    sum += (word & 0xFFFF'FFFF) + (word >> 32);
  }
  for (; at + 2 <= bytes.size(); at += 2) {
    std::uint16_t pair;
    std::memcpy(&pair, bytes.data() + at, sizeof(pair));
    sum += pair;
  }
  if (at < bytes.size()) {
    // An odd last byte is the high half of a pair whose low half is zero.
    const std::uint8_t last[2] = {bytes[at], 0};
    std::uint16_t pair;
    std::memcpy(&pair, last, sizeof(pair));
    sum += pair;
  }
  return sum;
}

// Folds carries back in until 16 bits remain; one pass can carry again, as 0x2FFFF gives 0x10001
// and then 2.
std::uint16_t finishChecksum(std::uint64_t sum) {
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto folded = static_cast<std::uint16_t>(~sum);
  return std::endian::native == std::endian::little ? static_cast<std::uint16_t>(__builtin_bswap16(folded)) : folded;
}

}  // namespace vek::platform
