// The client's per-buffer cost: RelayFramePump::ingest on a full 262144-byte capture
// buffer, beside an object-per-layer decoder (libtins) on the same frames and the
// floor of copying every record's frame into its own byte array, as a record must.
#include <benchmark/benchmark.h>
#include <tins/tins.h>

#include <cstring>
#include <random>
#include <type_traits>
#include <variant>

#include "ear/capture/bpf_buffer_builder.h"
#include "ear/client/relay_frame_pump.h"
#include "ear/testing/frames.h"

namespace {

using namespace vek::ear;
using testing::Bytes;
using testing::Frame;

constexpr std::size_t snapLength = 1024;

// Frames in arrival order until a capture buffer is full; frames longer than the
// capture filter's cut are stored cut, with their wire length kept.
Bytes fillBuffer(const std::function<Bytes(std::mt19937&)>& next) {
  std::mt19937 random(20240501);
  BPFBufferBuilder builder;
  for (;;) {
    const Bytes frame = next(random);
    const std::size_t stored = std::min(frame.size(), snapLength);
    if (!builder.append(1714564800, 0, static_cast<std::uint32_t>(frame.size()), std::span(frame).first(stored))) {
      return builder.take();
    }
  }
}

Bytes smallTCP(std::mt19937&) { return testing::tcpFrame(64, 0x001D9C000001, 0x000E8C000002); }

std::size_t pick(std::mt19937& random, std::size_t lo, std::size_t hi) {
  return std::uniform_int_distribution<std::size_t>(lo, hi)(random);
}

// A plant floor: ARP, tagged and untagged IPv4 TCP and UDP, IPv6 with and without
// extension headers, some frames longer than the cut.
Bytes realisticMix(std::mt19937& random) {
  const std::uint64_t plc = 0x001D9C000001, hmi = 0x000E8C000002;
  switch (pick(random, 0, 19)) {
    case 0:
    case 1:
      return Frame().ethernet(testing::macBroadcast, plc, 0x0806).arp().payload(18, 0).bytes();
    case 2:
    case 3:
      return Frame().ethernet(plc, hmi, 0x8100).vlan(100, 0x0800).ipv4().tcp({.dstPort = 502}).payload(pick(random, 12, 260)).bytes();
    case 4:
    case 5:
    case 6:
    case 7:
      return Frame().ethernet(plc, hmi, 0x0800).ipv4({.proto = 17}).udp({.dstPort = 2222}).payload(pick(random, 20, 500)).bytes();
    case 8:
    case 9:
      return Frame().ethernet(plc, hmi, 0x86DD).ipv6({.nextHeader = 6}).tcp({.dstPort = 22}).payload(pick(random, 0, 1400)).bytes();
    case 10:
      return Frame().ethernet(0x3333000000FB, hmi, 0x86DD).ipv6({.nextHeader = 0}).ipv6Extension(60).ipv6Extension(17)
          .udp({.dstPort = 5353}).payload(pick(random, 20, 300)).bytes();
    default:
      return Frame().ethernet(plc, hmi, 0x0800).ipv4().tcp({.dstPort = 44818, .flags = 0x18})
          .payload(pick(random, 0, 1460)).bytes();
  }
}

const Bytes& bufferOf(std::int64_t mix) {
  static const Bytes small = fillBuffer(smallTCP);
  static const Bytes mixed = fillBuffer(realisticMix);
  return mix == 0 ? small : mixed;
}

std::vector<std::span<const std::uint8_t>> framesOf(const Bytes& buffer) {
  // Where each record's frame lies, found once outside the timed loop.
  std::vector<std::span<const std::uint8_t>> frames;
  std::size_t offset = 0;
  while (offset + 18 <= buffer.size()) {
    std::uint32_t captureLength = 0;
    std::memcpy(&captureLength, buffer.data() + offset + 8, 4);
    frames.push_back(std::span(buffer).subspan(offset + 18, captureLength));
    offset += BPFRecordWalker::wordAlign(18 + captureLength);
  }
  return frames;
}

void label(benchmark::State& state, std::size_t frames) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
  state.SetLabel(state.range(0) == 0 ? "64-byte TCP" : "realistic mix");
}

// One timed ingest of `buffer`. The connection facility hands each message's bytes
// over; that copy is not ours.
FrameBatch ingestCopy(benchmark::State& state, RelayFramePump& pump, const Bytes& buffer) {
  state.PauseTiming();
  Bytes message = buffer;
  state.ResumeTiming();
  return pump.ingest(std::move(message));
}

void BM_RelayFramePumpIngest(benchmark::State& state) {
  const Bytes& buffer = bufferOf(state.range(0));
  RelayFramePump pump({0x3C22FB123456});
  std::size_t frames = 0;
  for (auto _ : state) {
    auto decoded = ingestCopy(state, pump, buffer);
    frames = decoded.size();
    benchmark::DoNotOptimize(decoded.begin());
  }
  if (pump.undecodableFrames != 0 || pump.malformedBuffers != 0) state.SkipWithError("the bench buffer did not decode");
  label(state, frames);
}

// Every field a consumer can read of one record, folded into one word so that
// none of the reads can be left out: the flow table, the identity observations and
// the meter read all of them, so ingest alone is not the product's cost.
std::uint64_t readEveryField(const RecordFrame& item) {
  const BPFRecordView& record = item.record;
  const DecodedFrame& frame = item.frame;
  const EthernetHeader& eth = frame.ethernet;
  std::uint64_t sum = static_cast<std::uint64_t>(record.seconds) ^ static_cast<std::uint64_t>(record.microseconds) ^
                      static_cast<std::uint64_t>(record.captureLength) ^ static_cast<std::uint64_t>(record.originalLength) ^
                      reinterpret_cast<std::uintptr_t>(record.frame.data()) ^ record.frame.size();
  sum += eth.dst.raw ^ eth.src.raw ^ eth.etherType ^ eth.payloadOffset;
  for (const std::uint16_t id : eth.vlanIDs) sum = sum * 31 + id;
  sum += std::visit(
      [](const auto& net) -> std::uint64_t {
        using T = std::decay_t<decltype(net)>;
        if constexpr (std::is_same_v<T, ARPPacket>) {
          return net.hardwareType ^ net.protocolType ^ net.opcode ^ net.senderMAC.raw ^ net.senderIP ^
                 net.targetMAC.raw ^ net.targetIP;
        } else if constexpr (std::is_same_v<T, IPv4Header>) {
          return net.headerLength ^ net.totalLength ^ net.identification ^ std::uint64_t{net.dontFragment} << 1 ^
                 std::uint64_t{net.moreFragments} << 2 ^ net.fragmentOffset ^ net.ttl ^ net.proto ^ net.src ^ net.dst;
        } else if constexpr (std::is_same_v<T, IPv6Header>) {
          return net.trafficClass ^ net.flowLabel ^ net.payloadLength ^ net.nextHeader ^ net.hopLimit ^ net.src.hi ^
                 net.src.lo ^ net.dst.hi ^ net.dst.lo ^ net.upperProtocol ^ net.fragmentOffset.value_or(0xFFFF) ^
                 std::uint64_t{net.moreFragments} << 3;
        } else {
          return net.etherType;
        }
      },
      frame.network);
  if (frame.transport) {
    sum += std::visit(
        [](const auto& transport) -> std::uint64_t {
          using T = std::decay_t<decltype(transport)>;
          if constexpr (std::is_same_v<T, TCPHeader>) {
            return transport.srcPort ^ transport.dstPort ^ transport.seq ^ transport.ack ^ transport.headerLength ^
                   transport.flags ^ transport.window;
          } else if constexpr (std::is_same_v<T, UDPHeader>) {
            return transport.srcPort ^ transport.dstPort ^ transport.length;
          } else {
            return transport.proto;
          }
        },
        *frame.transport);
  }
  return sum + frame.truncatedByCapture + frame.payloadRange.lower * 7 + frame.payloadRange.upper;
}

// Ingest, then every field of every record read back: the pump's whole cost on the
// product's path, where consumers read each decoded frame.
void BM_RelayFramePumpIngestAndRead(benchmark::State& state) {
  const Bytes& buffer = bufferOf(state.range(0));
  RelayFramePump pump({0x3C22FB123456});
  std::size_t frames = 0;
  for (auto _ : state) {
    const auto decoded = ingestCopy(state, pump, buffer);
    std::uint64_t sum = 0;
    for (const auto& item : decoded) sum += readEveryField(item);
    benchmark::DoNotOptimize(sum);
    frames = decoded.size();
  }
  if (pump.undecodableFrames != 0 || pump.malformedBuffers != 0) state.SkipWithError("the bench buffer did not decode");
  label(state, frames);
}

void BM_LibtinsEthernetII(benchmark::State& state) {
  const auto frames = framesOf(bufferOf(state.range(0)));
  for (auto _ : state) {
    for (const auto frame : frames) {
      try {
        Tins::EthernetII pdu(frame.data(), static_cast<std::uint32_t>(frame.size()));
        benchmark::DoNotOptimize(pdu.inner_pdu());
      } catch (const std::exception&) {
        // Frames cut by the capture make libtins throw; that is part of its cost.
      }
    }
  }
  label(state, frames.size());
}

void BM_CopyEveryFrame(benchmark::State& state) {
  const auto frames = framesOf(bufferOf(state.range(0)));
  for (auto _ : state) {
    std::vector<std::vector<std::uint8_t>> copies;
    copies.reserve(frames.size());
    for (const auto frame : frames) copies.emplace_back(frame.begin(), frame.end());
    benchmark::DoNotOptimize(copies.data());
  }
  label(state, frames.size());
}

}  // namespace

BENCHMARK(BM_RelayFramePumpIngest)->Arg(0)->Arg(1);
BENCHMARK(BM_RelayFramePumpIngestAndRead)->Arg(0)->Arg(1);
BENCHMARK(BM_LibtinsEthernetII)->Arg(0)->Arg(1);
BENCHMARK(BM_CopyEveryFrame)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
