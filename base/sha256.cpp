#include "base/sha256.h"

#include <algorithm>
#include <bit>

#include "base/byte_cursor.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vek::base {

namespace {

constexpr std::array<std::uint32_t, 8> initialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr std::array<std::uint32_t, 64> roundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// One round. The caller rotates which variable plays which of a..h instead of
// moving eight values per round; only d and h receive new values.
inline void round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                  std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t constantPlusWord) {
  const std::uint32_t sum1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
  const std::uint32_t choose = g ^ (e & (f ^ g));
  const std::uint32_t t1 = h + sum1 + choose + constantPlusWord;
  const std::uint32_t sum0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
  const std::uint32_t majority = (a & b) | (c & (a | b));
  d += t1;
  h = t1 + sum0 + majority;
}

// Message word `t` (t >= 16) into the 16-word window, replacing word t - 16.
inline void extend(std::array<std::uint32_t, 16>& w, std::size_t t) {
  const std::uint32_t w15 = w[(t - 15) & 15];
  const std::uint32_t w2 = w[(t - 2) & 15];
  const std::uint32_t sigma0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
  const std::uint32_t sigma1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
  w[t & 15] += sigma0 + w[(t - 7) & 15] + sigma1;
}

// Folds every whole 64-byte block of `blocks` into `state`; a shorter tail is the caller's.
void compressPortable(std::array<std::uint32_t, 8>& state, std::span<const std::uint8_t> blocks) {
  const ByteCursor cursor(blocks);
  for (std::size_t at = 0; cursor.fits(at, 64); at += 64) {
    std::array<std::uint32_t, 16> w;
    for (std::size_t i = 0; i < 16; ++i) w[i] = cursor.be32(at + 4 * i);
    auto [a, b, c, d, e, f, g, h] = state;
#pragma GCC unroll 8
    for (std::size_t t = 0; t < 64; t += 8) {
      if (t >= 16) {
        for (std::size_t i = 0; i < 8; ++i) extend(w, t + i);
      }
      round(a, b, c, d, e, f, g, h, roundConstants[t] + w[t & 15]);
      round(h, a, b, c, d, e, f, g, roundConstants[t + 1] + w[(t + 1) & 15]);
      round(g, h, a, b, c, d, e, f, roundConstants[t + 2] + w[(t + 2) & 15]);
      round(f, g, h, a, b, c, d, e, roundConstants[t + 3] + w[(t + 3) & 15]);
      round(e, f, g, h, a, b, c, d, roundConstants[t + 4] + w[(t + 4) & 15]);
      round(d, e, f, g, h, a, b, c, roundConstants[t + 5] + w[(t + 5) & 15]);
      round(c, d, e, f, g, h, a, b, roundConstants[t + 6] + w[(t + 6) & 15]);
      round(b, c, d, e, f, g, h, a, roundConstants[t + 7] + w[(t + 7) & 15]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)
// The SHA extensions: two rounds per sha256rnds2, the message schedule by
// sha256msg1/msg2. The instructions keep the state as (A, B, E, F) and (C, D, G, H)
// and the message words four to a register, so the state is rearranged on the way
// in and out. Only this function is compiled for the extensions; it runs only
// where cpuid has said the CPU has them.
__attribute__((target("sha,sse4.1,ssse3"))) void compressShaExtensions(std::array<std::uint32_t, 8>& state,
                                                                        std::span<const std::uint8_t> blocks) {
  // Reverses the bytes of each 32-bit word: the message words are big-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // Unaligned loads and stores are the intrinsics' contract; the casts only name the type.
  const auto load = [](const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); };

  __m128i dcba = load(&state[0]);
  __m128i hgfe = load(&state[4]);
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);

  for (std::size_t at = 0; at + 64 <= blocks.size(); at += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i w[4];
    // Sixteen groups of four rounds; group g uses message words 4g..4g+3, held in
    // w[g % 4], and meanwhile computes the words of group g + 1 onwards.
#pragma GCC unroll 16
    for (std::size_t g = 0; g < 16; ++g) {
      if (g < 4) w[g] = _mm_shuffle_epi8(load(blocks.data() + at + 16 * g), byteSwap);
      __m128i words = _mm_add_epi32(w[g % 4], load(&roundConstants[4 * g]));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
      if (g >= 3 && g <= 14) {
        const __m128i carried = _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4);
        w[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(g + 1) % 4], carried), w[g % 4]);
      }
      words = _mm_shuffle_epi32(words, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
      if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(&state[0])), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(&state[4])), _mm_alignr_epi8(dchg, feba, 8));
}

// SHA (cpuid leaf 7, EBX bit 29) with the SSSE3 and SSE4.1 the routine also uses
// (leaf 1, ECX bits 9 and 19).
bool cpuHasShaExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  if ((c & (1U << 9)) == 0 || (c & (1U << 19)) == 0) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1U << 29)) != 0;
}
#endif

}  // namespace

bool VEKSHA256::available(Routine routine) {
  switch (routine) {
    case Routine::portable:
      return true;
    case Routine::shaExtensions:
#if defined(__x86_64__)
      return cpuHasShaExtensions();
#else
      return false;
#endif
  }
  return false;
}

VEKSHA256::Routine VEKSHA256::fastest() {
  // Asked once: the answer is the CPU's and cannot change while the program runs.
  static const Routine best = available(Routine::shaExtensions) ? Routine::shaExtensions : Routine::portable;
  return best;
}

VEKSHA256::VEKSHA256() : VEKSHA256(fastest()) {}

VEKSHA256::VEKSHA256(Routine routine) : compress_(compressPortable) {
#if defined(__x86_64__)
  // fastest() has asked the CPU once already; asking again per hasher would cost
  // more than hashing a short text (cpuid traps to the hypervisor in a VM).
  if (routine == Routine::shaExtensions && fastest() == Routine::shaExtensions) compress_ = compressShaExtensions;
#else
  (void)routine;
#endif
  reset();
}

void VEKSHA256::reset() {
  state_ = initialState;
  pendingSize_ = 0;
  messageBytes_ = 0;
}

VEKSHA256::Digest VEKSHA256::hash(std::span<const std::uint8_t> bytes) {
  VEKSHA256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

VEKSHA256::Digest VEKSHA256::hash(std::string_view text) {
  // Reading a text's storage as bytes is the one reinterpretation the language allows for this.
  return hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void VEKSHA256::update(std::span<const std::uint8_t> bytes) {
  messageBytes_ += bytes.size();
  if (pendingSize_ > 0) {
    const std::size_t take = std::min(blockSize - pendingSize_, bytes.size());
    std::copy_n(bytes.begin(), take, pending_.begin() + static_cast<std::ptrdiff_t>(pendingSize_));
    pendingSize_ += take;
    bytes = bytes.subspan(take);
    if (pendingSize_ < blockSize) return;
    compress_(state_, pending_);
    pendingSize_ = 0;
  }
  // Whole blocks straight from the caller's memory; only the tail is copied.
  const std::size_t whole = bytes.size() - bytes.size() % blockSize;
  compress_(state_, bytes.first(whole));
  const auto tail = bytes.subspan(whole);
  std::copy(tail.begin(), tail.end(), pending_.begin());
  pendingSize_ = tail.size();
}

VEKSHA256::Digest VEKSHA256::finish() {
  // Padding: one 1 bit, zeros up to 56 bytes into a block, then the bit length big-endian.
  const std::uint64_t bitLength = messageBytes_ * 8;
  std::array<std::uint8_t, 2 * blockSize> padding{};
  padding[0] = 0x80;
  const std::size_t zeros = (blockSize + 56 - (pendingSize_ + 1) % blockSize) % blockSize;
  const std::size_t padded = 1 + zeros + 8;
  for (std::size_t i = 0; i < 8; ++i) {
    padding[padded - 1 - i] = static_cast<std::uint8_t>(bitLength >> (8 * i));
  }
  update(std::span(padding).first(padded));

  Digest digest;
  for (std::size_t i = 0; i < state_.size(); ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
    }
  }
  reset();
  return digest;
}

}  // namespace vek::base
