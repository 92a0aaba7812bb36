// Frame and buffer builders for tests and benchmarks: real wire bytes, header by
// header, with the length fields filled in unless a case sets them on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vek::ear::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t macA = 0x02'00'00'00'00'0A;
inline constexpr std::uint64_t macB = 0x02'00'00'00'00'0B;
inline constexpr std::uint64_t macBroadcast = 0xFF'FF'FF'FF'FF'FF;

struct IPv4Fields {
  std::uint8_t version = 4;
  std::uint8_t ihlWords = 5;                 // options are zero-filled beyond 5 words
  std::optional<std::uint16_t> totalLength;  // absent: header + everything after it
  std::uint16_t identification = 0x1234;
  std::uint8_t flags = 0x2;                  // the three flag bits (0x2: don't fragment)
  std::uint16_t fragmentOffset = 0;          // units of 8 bytes
  std::uint8_t ttl = 64;
  std::uint8_t proto = 6;
  std::uint32_t src = 0x0A000001;
  std::uint32_t dst = 0x0A000002;
};

struct IPv6Fields {
  std::uint8_t version = 6;
  std::uint8_t trafficClass = 0;
  std::uint32_t flowLabel = 0;
  std::optional<std::uint16_t> payloadLength;  // absent: everything after the fixed header
  std::uint8_t nextHeader = 6;
  std::uint8_t hopLimit = 64;
  std::uint64_t srcHi = 0xFE80'0000'0000'0000, srcLo = 1;
  std::uint64_t dstHi = 0xFE80'0000'0000'0000, dstLo = 2;
};

struct TCPFields {
  std::uint16_t srcPort = 49152;
  std::uint16_t dstPort = 502;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 0;
  std::uint8_t dataOffsetWords = 5;  // options are zero-filled beyond 5 words
  std::uint16_t flags = 0x02;        // nine bits
  std::uint16_t window = 65535;
};

struct UDPFields {
  std::uint16_t srcPort = 49152;
  std::uint16_t dstPort = 53;
  std::optional<std::uint16_t> length;  // absent: header + everything after it
};

struct ARPFields {
  std::uint16_t hardwareType = 1;
  std::uint16_t protocolType = 0x0800;
  std::uint8_t hlen = 6;
  std::uint8_t plen = 4;
  std::uint16_t opcode = 1;
  std::uint64_t senderMAC = macA;
  std::uint32_t senderIP = 0x0A000001;
  std::uint64_t targetMAC = 0;
  std::uint32_t targetIP = 0x0A000002;
};

// Appends headers in wire order; `bytes()` fills in the automatic length fields.
class Frame {
 public:
  Frame& ethernet(std::uint64_t dst, std::uint64_t src, std::uint16_t etherType);
  // A 0x8100 tag: appended after the Ethernet header, it becomes the outer tag's TCI
  // and the EtherType that follows it.
  Frame& vlan(std::uint16_t tci, std::uint16_t nextType);
  Frame& ipv4(IPv4Fields fields = {});
  Frame& ipv6(IPv6Fields fields = {});
  // An IPv6 extension header of (lengthUnits + 1) x 8 bytes.
  Frame& ipv6Extension(std::uint8_t nextHeader, std::uint8_t lengthUnits = 0);
  Frame& ipv6Fragment(std::uint8_t nextHeader, std::uint16_t offset, bool more);
  Frame& tcp(TCPFields fields = {});
  Frame& udp(UDPFields fields = {});
  Frame& arp(ARPFields fields = {});
  Frame& payload(std::size_t count, std::uint8_t fill = 0xAB);
  Frame& raw(std::initializer_list<std::uint8_t> bytes);

  Bytes bytes() const;

 private:
  struct LengthField {
    std::size_t at;          // where the 16-bit field sits
    std::size_t countsFrom;  // the offset its length is measured from
  };
  Bytes bytes_;
  std::vector<LengthField> automatic_;
};

// An Ethernet + IPv4 + TCP frame of exactly `size` bytes (at least 54).
Bytes tcpFrame(std::size_t size, std::uint64_t dst = macB, std::uint64_t src = macA);

// A capture buffer holding `frames` as records (18-byte headers), the original
// length of each equal to its size.
Bytes captureBuffer(std::span<const Bytes> frames, std::int32_t seconds = 1700000000);

}  // namespace vek::ear::testing
