// The identity table's cost at plant and campus sizes: resolving an observation of
// a known device, and writing and reading the snapshot file of 10 000 and 100 000
// identities with two hardware addresses and one token each.
//
// Persist and load report, per run: the file's size, the microseconds per
// identity, and the peak heap the operation needed on top of what was live before
// it (`peak_heap`, with `peak_per_file` the ratio to the file's size). The heap is
// counted by this program's own operator new and delete, which see every C++
// allocation of the operation, the file's text and the table it builds included;
// allocator overhead and stack are not counted. That is exact and repeatable
// where a resident-set reading would mix in pages the allocator keeps cached from
// earlier runs.
//   build/release/bench/identity_table_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <vector>

#include "base/testing/temp_folder.h"
#include "ear/identity/identity_table.h"

namespace {

// Live and peak heap bytes of the whole program. Global by necessity: operator
// new has no other place to count into.
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void* counted(void* pointer) {
  if (pointer == nullptr) throw std::bad_alloc();
  const auto now = liveBytes.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(pointer))) +
                   static_cast<std::int64_t>(::malloc_usable_size(pointer));
  std::int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return pointer;
}

void uncounted(void* pointer) noexcept {
  if (pointer == nullptr) return;
  liveBytes.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(pointer)));
  std::free(pointer);
}

// The heap an operation needs beyond what was live when it started.
class PeakHeap {
 public:
  PeakHeap() : start_(liveBytes.load()) { peakBytes.store(start_); }
  [[nodiscard]] std::int64_t bytes() const { return peakBytes.load() - start_; }

 private:
  std::int64_t start_;
};

}  // namespace

void* operator new(std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new[](std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new(std::size_t size, std::align_val_t align) {
  const auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  return counted(std::aligned_alloc(alignment, (size + alignment - 1) & ~(alignment - 1)));
}
void operator delete(void* pointer) noexcept { uncounted(pointer); }
void operator delete[](void* pointer) noexcept { uncounted(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { uncounted(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { uncounted(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { uncounted(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { uncounted(pointer); }

namespace {

using namespace vek::ear;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const IdentityTable::Time noon = std::chrono::sys_days{std::chrono::year(2024) / 5 / 1} + 12h;

// Device n's values: fixed, so every run writes the same file.
DeviceID idNumber(std::uint32_t n) {
  vek::base::UUID uuid;
  for (std::size_t i = 0; i < 4; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  uuid.bytes[6] = 0x40;
  uuid.bytes[8] = 0x80;
  uuid.bytes[15] = static_cast<std::uint8_t>(n * 37);
  return DeviceID(uuid);
}
MAC macNumber(std::uint32_t n, std::uint32_t which) { return MAC(0x001A2B000000ULL + std::uint64_t{n} * 2 + which); }
IPKey ipNumber(std::uint32_t n) { return {SegmentID{0}, IPAddress::v4(0x0A000000U + n)}; }
HardwareToken tokenNumber(std::uint32_t n) {
  HardwareToken token;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL * (n + 1);
  for (std::size_t i = 0; i < 32; ++i) {
    state ^= state >> 29;
    state *= 0xBF58476D1CE4E5B9ULL;
    token.digest.push_back(static_cast<std::uint8_t>(state >> 56));
  }
  return token;
}

// A table of `count` devices as a day of observation leaves them: two addresses,
// one token and one IP address each.
std::unique_ptr<IdentityTable> tableOf(std::uint32_t count) {
  IdentitySnapshot snapshot;
  snapshot.identities.reserve(count);
  for (std::uint32_t n = 0; n < count; ++n) {
    DeviceIdentity identity(idNumber(n), noon + std::chrono::seconds(n));
    identity.macs = {{macNumber(n, 0), MACRole::nic}, {macNumber(n, 1), MACRole::nic}};
    identity.tokens = {tokenNumber(n)};
    identity.lastSeen = noon + 24h;
    identity.revision = 3;
    snapshot.identities.push_back(std::move(identity));
    snapshot.ipBindings.push_back({ipNumber(n), idNumber(n)});
  }
  auto table = std::make_unique<IdentityTable>();
  table->restore(snapshot);
  return table;
}

void BM_ResolveKnownDevice(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  const auto table = tableOf(count);
  // Devices in a scattered order, as traffic brings them, so that the indexes
  // are not read in the order they were filled.
  std::vector<std::uint32_t> order(count);
  for (std::uint32_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>((std::uint64_t{i} * 7919) % count);
  std::size_t next = 0;
  auto now = noon + 48h;
  for (auto _ : state) {
    const std::uint32_t n = order[next];
    benchmark::DoNotOptimize(table->resolve(macNumber(n, 0), ipNumber(n), std::nullopt, now));
    now += 1ms;
    if (++next == count) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void reportFile(benchmark::State& state, std::uintmax_t size, std::int64_t peak, std::uint32_t count) {
  state.counters["file_bytes"] = static_cast<double>(size);
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.counters["peak_per_file"] = static_cast<double>(peak) / static_cast<double>(size);
  state.counters["per_identity"] = benchmark::Counter(
      static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_Persist(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  const auto table = tableOf(count);
  const vek::base::testing::TempFolder folder("vek-identity-bench");
  const fs::path file = folder.path() / "identities.json";
  std::int64_t peak = 0;
  for (auto _ : state) {
    const PeakHeap heap;
    if (const auto written = table->persist(file); !written) {
      state.SkipWithError(written.error().description.c_str());
      return;
    }
    peak = std::max(peak, heap.bytes());
  }
  reportFile(state, fs::file_size(file), peak, count);
}

void BM_Load(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  const vek::base::testing::TempFolder folder("vek-identity-bench");
  const fs::path file = folder.path() / "identities.json";
  if (const auto written = tableOf(count)->persist(file); !written) {
    state.SkipWithError(written.error().description.c_str());
    return;
  }
  std::int64_t peak = 0;
  for (auto _ : state) {
    const PeakHeap heap;
    auto loaded = IdentityTable::load(file);
    if (!loaded || (*loaded)->count() != count) {
      state.SkipWithError("the file did not load whole");
      return;
    }
    peak = std::max(peak, heap.bytes());
    state.PauseTiming();
    // The freed table handed back whole, so that the next load starts from a heap
    // like a starting process has, not one whose free lists it must first sort
    // out (glibc would merge the previous table's chunks inside the next load).
    loaded->reset();
    ::malloc_trim(0);
    state.ResumeTiming();
  }
  reportFile(state, fs::file_size(file), peak, count);
}

}  // namespace

BENCHMARK(BM_ResolveKnownDevice)->Arg(10'000)->Arg(100'000);
// Wall-clock time: a persist waits for the disk, which is no CPU time.
BENCHMARK(BM_Persist)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
