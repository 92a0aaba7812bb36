// FlowTable::observe per call: a known flow (one hash lookup), a new flow into a
// table with room, and a new flow into a full table of 65536 flows, which pays the
// linear scan for the longest-idle victim.
#include <benchmark/benchmark.h>

#include <vector>

#include "ear/flows/flow_table.h"

namespace {

using namespace vek::ear;

// Flows as a plant floor makes them: few hosts, many ports.
FlowKey keyNumber(std::uint32_t i) {
  return {IPAddress::v4(0xC0A80A00 | (i & 0x3F)), IPAddress::v4(0xC0A80A80 | (i >> 6 & 0x3F)), 6,
          static_cast<std::uint16_t>(32768 + (i >> 12)), 502};
}

FlowTime at(std::int64_t micros) { return FlowTime(std::chrono::microseconds(micros)); }

void BM_ObserveKnownFlow(benchmark::State& state) {
  FlowTable table;
  std::vector<FlowKey> keys;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    keys.push_back(keyNumber(i));
    (void)table.observe(keys.back(), 60, at(i));
  }
  std::size_t next = 0;
  std::int64_t time = 5000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.observe(keys[next], 60, at(++time)));
    next = (next + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ObserveNewFlowWithRoom(benchmark::State& state) {
  constexpr std::uint32_t batch = 1 << 16;
  std::vector<FlowKey> keys;
  for (std::uint32_t i = 0; i < batch; ++i) keys.push_back(keyNumber(i));
  FlowTable table(batch);
  std::uint32_t next = 0;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      table = FlowTable(batch);
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(table.observe(keys[next], 60, at(next)));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ObserveNewFlowIntoFullTable(benchmark::State& state) {
  FlowTable table(FlowTable::defaultMaxFlows);
  std::uint32_t next = 0;
  for (; next < FlowTable::defaultMaxFlows; ++next) (void)table.observe(keyNumber(next), 60, at(next));
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.observe(keyNumber(next), 60, at(next)));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ObserveKnownFlow);
BENCHMARK(BM_ObserveNewFlowWithRoom);
BENCHMARK(BM_ObserveNewFlowIntoFullTable);
BENCHMARK_MAIN();
