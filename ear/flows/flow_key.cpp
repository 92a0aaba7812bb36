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

// Two 64-bit words multiplied to 128 bits, the halves folded (the mixing step of
// wyhash): one multiply makes every input bit reach most output bits, where a
// finaliser per word needs two and a chain of them waits on each in turn.
__extension__ using Product = unsigned __int128;  // GCC's and clang's; the multiply's full width

constexpr std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
  const Product product = static_cast<Product>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// An address as two words and its family: an IPv4 address is its number in the low
// word, so that the two addresses of an IPv4 flow are told apart by the first multiply.
struct AddressWords {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::uint64_t family = 0;
};

AddressWords wordsOf(const IPAddress& address) {
  if (const auto* v4 = std::get_if<std::uint32_t>(&address.value)) return {*v4, 0, 4};
  const auto& v6 = std::get<IPv6Address>(address.value);
  return {v6.lo, v6.hi, 6};
}

// Odd constants with evenly mixed bits (wyhash's), one per input word, so that no
// word's zero value zeroes a product.
constexpr std::uint64_t k0 = 0xA0761D6478BD642FULL;
constexpr std::uint64_t k1 = 0xE7037ED1A0B428DBULL;
constexpr std::uint64_t k2 = 0x8EBC6AF09C88C6E3ULL;
constexpr std::uint64_t k3 = 0x589965CC75374CC3ULL;

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& key) const {
  const AddressWords src = wordsOf(key.srcIP);
  const AddressWords dst = wordsOf(key.dstIP);
  const std::uint64_t fields = src.family << 44 | dst.family << 40 | std::uint64_t{key.proto} << 32 |
                               std::uint64_t{key.srcPort} << 16 | key.dstPort;
  // The two addresses' low words and their high words are mixed side by side, then
  // with the remaining fields: two multiplies in a row, whatever the family.
  const std::uint64_t lows = mum(src.low ^ k0, dst.low ^ k1);
  const std::uint64_t highs = mum(src.high ^ k2, dst.high ^ k3);
  return static_cast<std::size_t>(mum(lows ^ fields ^ k2, highs ^ k0));
}

}  // namespace vek::ear
