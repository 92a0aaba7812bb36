/*
 * Builds the key of a decoded frame's flow and hashes such keys. The hash folds the fields one
 * 64-bit word at a time into a running state, so their order counts.
 */
#include "ear/flows/flow_key.h"

namespace vek::ear {

std::optional<FlowKey> FlowKey::of(const DecodedFrame& frame) {
  auto src = frame.srcIP();
  auto dst = frame.dstIP();
  const auto proto = frame.ipProtocol();
  if (!src || !dst || !proto) return std::nullopt;
  const PortPair ports = frame.ports().value_or(PortPair{});
  return FlowKey{*std::move(src), *std::move(dst), *proto, ports.src, ports.dst};
}

namespace {

// The finaliser of a strong 64-bit mixer (moremur): every input bit reaches every
// output bit.
constexpr std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 27;
  x *= 0x3C79AC492BA7B653ULL;
  x ^= x >> 33;
  x *= 0x1C69B3F74AC4AE35ULL;
  x ^= x >> 27;
  return x;
}

struct Hasher {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  // `mix` maps 0 to 0; the added constant keeps zero words from leaving the state stuck at zero.
  void add(std::uint64_t word) { state = mix(state ^ word) + 0x9E3779B97F4A7C15ULL; }
  void add(const IPAddress& address) {
    if (const auto* v4 = std::get_if<std::uint32_t>(&address.value)) {
      add(std::uint64_t{4} << 32 | *v4);
    } else {
      const auto& v6 = std::get<IPv6Address>(address.value);
      add(6);
      add(v6.hi);
      add(v6.lo);
    }
  }
};

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& key) const {
  Hasher h;
  h.add(key.srcIP);
  h.add(key.dstIP);
  // The three fields keep to separate bits: protocol 6 with ports 1000 and 502 gives 0x603E801F6.
  h.add(std::uint64_t{key.proto} << 32 | std::uint64_t{key.srcPort} << 16 | key.dstPort);
  return static_cast<std::size_t>(h.state);
}

}  // namespace vek::ear
