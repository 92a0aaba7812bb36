// VEKSHA256 throughput on a large input (an executable read from disk) and on a
// small one (a hardware token's text), with each routine forced, for comparison
// with coreutils' sha256sum and OpenSSL through bench/sha256_vs_coreutils.sh.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "base/sha256.h"

namespace {

std::vector<std::uint8_t> randomBytes(std::size_t size) {
  std::mt19937 random(20240501);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

void oneShot(benchmark::State& state) {
  const auto bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vek::base::VEKSHA256::hash(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(oneShot)->Arg(64)->Arg(1 << 20);

// 1 MiB blocks through one routine: 0 the portable one, 1 the SHA extensions.
void routine(benchmark::State& state) {
  const auto chosen = state.range(0) == 0 ? vek::base::VEKSHA256::Routine::portable
                                          : vek::base::VEKSHA256::Routine::shaExtensions;
  if (!vek::base::VEKSHA256::available(chosen)) {
    state.SkipWithError("this CPU lacks the SHA extensions");
    return;
  }
  const auto bytes = randomBytes(1 << 20);
  vek::base::VEKSHA256 hasher(chosen);
  for (auto _ : state) {
    hasher.update(bytes);
    benchmark::DoNotOptimize(hasher.finish());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(routine)->ArgName("sha")->Arg(0)->Arg(1);

// The way a file is hashed: 64 KiB reads fed to one hasher.
void streamedInPieces(benchmark::State& state) {
  const auto bytes = randomBytes(1 << 20);
  const std::span<const std::uint8_t> all(bytes);
  constexpr std::size_t piece = 64 * 1024;
  for (auto _ : state) {
    vek::base::VEKSHA256 hasher;
    for (std::size_t at = 0; at < all.size(); at += piece) hasher.update(all.subspan(at, piece));
    benchmark::DoNotOptimize(hasher.finish());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(streamedInPieces);

}  // namespace

BENCHMARK_MAIN();
