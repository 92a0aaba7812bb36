// UUID: a 128-bit identifier, fresh random ones (version 4) and the standard
// 36-character text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::base {

struct UUID {
  // In text order: bytes[0] gives the first two hexadecimal digits.
  std::array<std::uint8_t, 16> bytes{};

  // A fresh random UUID: version 4 with the RFC 4122 variant, the other 122 bits
  // from the kernel's random source (getrandom(2), which waits only until the
  // kernel's pool is first seeded at boot). Never a weak id: when the kernel
  // refuses outright (no getrandom at all), the process aborts, since every
  // identity keyed by such an id would be guessable or collide.
  [[nodiscard]] static UUID random();

  // Upper-case 8-4-4-4-12 hexadecimal digits with dashes,
  // e.g. "6BA7B810-9DAD-41D1-80B4-00C04FD430C8".
  std::string string() const;

  friend constexpr bool operator==(const UUID&, const UUID&) = default;
  // Byte order, which is also the order of the text forms.
  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;
};

// The UUID of a 36-character 8-4-4-4-12 text whose digits may be of either case;
// any version and variant. Anything else gives none: another length, a dash
// missing or misplaced, a non-hexadecimal character, braces, a "urn:uuid:"
// prefix, surrounding blanks.
[[nodiscard]] std::optional<UUID> parseUUID(std::string_view text);

}  // namespace vek::base
