/*
 * Makes random UUIDs and converts UUIDs to and from text. Writer and reader share isDashPosition,
 * so they agree on the layout. UUID::random sets the version and variant bits after the kernel's
 * bytes are in, since the fill would overwrite them.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace vek::base {

namespace {

// Text positions of the four dashes; the 32 digits fill the others in byte order.
constexpr std::array<std::size_t, 4> dashAt = {8, 13, 18, 23};
constexpr std::size_t textLength = 36;

constexpr bool isDashPosition(std::size_t at) {
  return at == dashAt[0] || at == dashAt[1] || at == dashAt[2] || at == dashAt[3];
}

std::optional<std::uint8_t> hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

UUID UUID::random() {
  UUID uuid;
  // The part still to fill: getrandom may return fewer bytes than asked, so each round shrinks it
  // by what arrived.
  std::span<std::uint8_t> missing(uuid.bytes);
  while (!missing.empty()) {
    const ssize_t got = getrandom(missing.data(), missing.size(), 0);
    if (got < 0) {
      // A signal while waiting for the pool's first seeding; anything else means no kernel source.
      if (errno == EINTR) continue;
      std::perror("vek: getrandom failed; refusing to make a weak UUID");
      std::abort();
    }
    missing = missing.subspan(static_cast<std::size_t>(got));
  }
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0FU) | 0x40U);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3FU) | 0x80U);  // variant 10xx
  return uuid;
}

std::string UUID::string() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(textLength);
  for (const auto byte : bytes) {
    // Dashes fall only between bytes, so one check per byte is enough: after four bytes the text
    // has 8 characters and gets its first dash.
    if (isDashPosition(text.size())) text += '-';
    text += digits[byte >> 4];
    text += digits[byte & 0xFU];
  }
  return text;
}

std::optional<UUID> parseUUID(std::string_view text) {
  if (text.size() != textLength) return std::nullopt;
  UUID uuid;
  std::size_t digitCount = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (isDashPosition(at)) {
      if (text[at] != '-') return std::nullopt;
      continue;
    }
    const auto digit = hexDigit(text[at]);
    if (!digit) return std::nullopt;
    // Two digits share a byte, the high one first: '6' then 'B' gives 0x06, then 0x6B. Of 36
    // positions 32 hold digits, so the index stays within 0 to 15.
    auto& byte = uuid.bytes[digitCount / 2];
    byte = static_cast<std::uint8_t>(byte << 4 | *digit);
    ++digitCount;
  }
  return uuid;
}

}  // namespace vek::base
