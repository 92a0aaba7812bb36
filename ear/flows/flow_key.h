// FlowKey: the 5-tuple of one unidirectional IP flow, and its hash.
//
// The two directions of a conversation are two keys; `reversed` gives the other.
// Ports are those of TCP and UDP only; every other transport counts as ports 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ear/decode/decoded_frame.h"
#include "ear/net/ip_address.h"

namespace vek::ear {

struct FlowKey {
  IPAddress srcIP;
  IPAddress dstIP;
  std::uint8_t proto = 0;
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;

  // The key of a decoded frame; none when its network layer is neither IPv4 nor IPv6.
  static std::optional<FlowKey> of(const DecodedFrame& frame);

  FlowKey reversed() const { return {dstIP, srcIP, proto, dstPort, srcPort}; }

  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// Hashes all five fields. Every field goes through a full 64-by-64-bit multiply, so
// flows that differ only in one port or in the last address byte still spread over
// all buckets.
struct FlowKeyHash {
  std::size_t operator()(const FlowKey& key) const;
};

}  // namespace vek::ear
