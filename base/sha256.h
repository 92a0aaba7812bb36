// VEKSHA256: the system's own SHA-256 (FIPS 180-4), the only hash the product uses.
//
// One-shot `hash` for bytes in memory; the incremental form (construct, `update`
// any number of times, `finish`) for data that arrives in pieces, such as an
// executable streamed from disk. Both give the same digest for the same bytes.
// The blocks are folded by the CPU's SHA instructions where it has them (chosen
// when a hasher is made), else by a portable routine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vek::base {

class VEKSHA256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // How the 64-byte blocks are folded into the state.
  enum class Routine : std::uint8_t {
    portable,       // plain C++, on every CPU
    shaExtensions,  // the x86 SHA extensions (SHA-NI)
  };
  // True when this CPU can run `routine`.
  [[nodiscard]] static bool available(Routine routine);
  // The fastest routine this CPU runs: what a hasher uses unless told otherwise.
  [[nodiscard]] static Routine fastest();

  // The digest of `bytes`: the eight result words, each written big-endian.
  [[nodiscard]] static Digest hash(std::span<const std::uint8_t> bytes);
  // The digest of the text's bytes as they are (UTF-8 for the product's texts).
  [[nodiscard]] static Digest hash(std::string_view text);

  // Starts an empty message, folded by the fastest routine.
  VEKSHA256();
  // The same with `routine`, which must be available: for comparing the routines.
  explicit VEKSHA256(Routine routine);

  // Appends `bytes` to the message; pieces of any size, empty ones included.
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything appended since construction or the last `finish`,
  // which then starts an empty message again.
  [[nodiscard]] Digest finish();

 private:
  static constexpr std::size_t blockSize = 64;

  using Compress = void (*)(std::array<std::uint32_t, 8>& state, std::span<const std::uint8_t> blocks);

  void reset();

  Compress compress_;
  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, blockSize> pending_{};  // a block's first bytes, awaiting the rest
  std::size_t pendingSize_ = 0;
  std::uint64_t messageBytes_ = 0;
};

}  // namespace vek::base
