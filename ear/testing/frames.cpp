/*
 * Assembles test frames by appending header fields in network byte order. A length left unset is
 * written as two zero bytes and its position remembered; bytes() fills it in once everything after
 * it is known. The helpers at the end build a plain TCP frame this way and pack frames into a
 * capture buffer.
 */
#include "ear/testing/frames.h"

#include "ear/capture/bpf_buffer_builder.h"

namespace vek::ear::testing {

namespace {

// Writes the lowest `width` bytes, most significant first: 0x0800 in 2 bytes gives 08 00. Higher
// bits are dropped.
void put(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i > 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

void set16(Bytes& out, std::size_t at, std::size_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

}  // namespace

Frame& Frame::ethernet(std::uint64_t dst, std::uint64_t src, std::uint16_t etherType) {
  put(bytes_, dst, 6);
  put(bytes_, src, 6);
  put(bytes_, etherType, 2);
  return *this;
}

Frame& Frame::vlan(std::uint16_t tci, std::uint16_t nextType) {
  put(bytes_, tci, 2);
  put(bytes_, nextType, 2);
  return *this;
}

Frame& Frame::ipv4(IPv4Fields f) {
  const std::size_t start = bytes_.size();
  // Version 4 and 5 words pack into 0x45.
  put(bytes_, static_cast<std::uint64_t>(f.version) << 4 | (f.ihlWords & 0x0FU), 1);
  put(bytes_, 0, 1);
  if (f.totalLength) {
    put(bytes_, *f.totalLength, 2);
  } else {
    automatic_.push_back({bytes_.size(), start});
    put(bytes_, 0, 2);
  }
  put(bytes_, f.identification, 2);
  // Three flag bits sit above the 13-bit offset: flags 0x2 with offset 0 gives 0x4000.
  put(bytes_, static_cast<std::uint64_t>(f.flags & 0x7U) << 13 | (f.fragmentOffset & 0x1FFFU), 2);
  put(bytes_, f.ttl, 1);
  put(bytes_, f.proto, 1);
  put(bytes_, 0, 2);  // checksum: the decoder does not check it
  put(bytes_, f.src, 4);
  put(bytes_, f.dst, 4);
  // The fixed part is always 20 bytes, even when ihlWords claims fewer; 6 words add 4 zero bytes.
  for (std::size_t i = 20; i < std::size_t{f.ihlWords} * 4; ++i) bytes_.push_back(0);
  return *this;
}

Frame& Frame::ipv6(IPv6Fields f) {
  const std::size_t start = bytes_.size();
  put(bytes_, std::uint64_t{f.version} << 28 | std::uint64_t{f.trafficClass} << 20 | (f.flowLabel & 0xFFFFFU), 4);
  if (f.payloadLength) {
    put(bytes_, *f.payloadLength, 2);
  } else {
    // The IPv6 payload length leaves out the 40-byte fixed header but includes extension headers,
    // hence the count from start + 40.
    automatic_.push_back({bytes_.size(), start + 40});
    put(bytes_, 0, 2);
  }
  put(bytes_, f.nextHeader, 1);
  put(bytes_, f.hopLimit, 1);
  put(bytes_, f.srcHi, 8);
  put(bytes_, f.srcLo, 8);
  put(bytes_, f.dstHi, 8);
  put(bytes_, f.dstLo, 8);
  return *this;
}

Frame& Frame::ipv6Extension(std::uint8_t nextHeader, std::uint8_t lengthUnits) {
  put(bytes_, nextHeader, 1);
  put(bytes_, lengthUnits, 1);
  // The two bytes already written are part of the length: 0 units add 6 zeros for 8 bytes in
  // total, 1 unit adds 14 for 16.
  bytes_.resize(bytes_.size() + (std::size_t{lengthUnits} + 1) * 8 - 2, 0);
  return *this;
}

Frame& Frame::ipv6Fragment(std::uint8_t nextHeader, std::uint16_t offset, bool more) {
  put(bytes_, nextHeader, 1);
  put(bytes_, 0, 1);
  // The offset sits above three low bits, the last of which is the more-fragments flag: offset 185
  // with more set gives 1481.
  put(bytes_, static_cast<std::uint64_t>(offset & 0x1FFFU) << 3 | (more ? 1U : 0U), 2);
  put(bytes_, 0xCAFE, 4);  // identification
  return *this;
}

Frame& Frame::tcp(TCPFields f) {
  put(bytes_, f.srcPort, 2);
  put(bytes_, f.dstPort, 2);
  put(bytes_, f.seq, 4);
  put(bytes_, f.ack, 4);
  // The ninth flag bit shares this byte with the data offset; the other eight follow in the next
  // one.
  put(bytes_, static_cast<std::uint64_t>(f.dataOffsetWords & 0x0FU) << 4 | (f.flags >> 8 & 0x01U), 1);
  put(bytes_, f.flags & 0xFFU, 1);
  put(bytes_, f.window, 2);
  put(bytes_, 0, 4);  // checksum, urgent pointer
  for (std::size_t i = 20; i < std::size_t{f.dataOffsetWords} * 4; ++i) bytes_.push_back(0);
  return *this;
}

Frame& Frame::udp(UDPFields f) {
  const std::size_t start = bytes_.size();
  put(bytes_, f.srcPort, 2);
  put(bytes_, f.dstPort, 2);
  if (f.length) {
    put(bytes_, *f.length, 2);
  } else {
    automatic_.push_back({bytes_.size(), start});
    put(bytes_, 0, 2);
  }
  put(bytes_, 0, 2);
  return *this;
}

// Addresses take 6 and 4 bytes whatever hlen and plen say, so a case can declare lengths that
// disagree with the layout.
Frame& Frame::arp(ARPFields f) {
  put(bytes_, f.hardwareType, 2);
  put(bytes_, f.protocolType, 2);
  put(bytes_, f.hlen, 1);
  put(bytes_, f.plen, 1);
  put(bytes_, f.opcode, 2);
  put(bytes_, f.senderMAC, 6);
  put(bytes_, f.senderIP, 4);
  put(bytes_, f.targetMAC, 6);
  put(bytes_, f.targetIP, 4);
  return *this;
}

Frame& Frame::payload(std::size_t count, std::uint8_t fill) {
  bytes_.resize(bytes_.size() + count, fill);
  return *this;
}

Frame& Frame::raw(std::initializer_list<std::uint8_t> more) {
  bytes_.insert(bytes_.end(), more);
  return *this;
}

Bytes Frame::bytes() const {
  Bytes out = bytes_;
  // Patches a copy, so the frame can be extended and read again with fresh lengths. In a 100-byte
  // TCP frame the IPv4 header starts at 14, giving a total length of 86.
  for (const auto& field : automatic_) set16(out, field.at, out.size() - field.countsFrom);
  return out;
}

Bytes tcpFrame(std::size_t size, std::uint64_t dst, std::uint64_t src) {
  // 54 is 14 Ethernet + 20 IPv4 + 20 TCP bytes. A smaller size would wrap the unsigned subtraction
  // into a huge payload.
  return Frame().ethernet(dst, src, 0x0800).ipv4().tcp().payload(size - 54).bytes();
}

Bytes captureBuffer(std::span<const Bytes> frames, std::int32_t seconds) {
  std::size_t space = 0;
  // The builder is sized for the sum of all records up front, as the result of each append below
  // is discarded.
  for (const auto& frame : frames) space += BPFBufferBuilder::recordSpace(frame.size());
  BPFBufferBuilder builder(space);
  // Gives successive records increasing timestamps: 0, 1, 2 microseconds past the same second.
  std::int32_t micro = 0;
  for (const auto& frame : frames) {
    (void)builder.append(seconds, micro++, static_cast<std::uint32_t>(frame.size()), frame);
  }
  return builder.take();
}

}  // namespace vek::ear::testing
