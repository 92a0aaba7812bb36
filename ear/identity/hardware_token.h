// HardwareToken: a device's vendor, product and serial number condensed into
// one SHA-256 digest, so that the same hardware is recognised however its
// descriptor texts were cased or padded when they were read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vek::ear {

struct HardwareToken {
  // 32 bytes when made by `make`; a token read back from storage keeps whatever
  // length it was stored with.
  std::vector<std::uint8_t> digest;

  // The token of a device's descriptor texts (UTF-8; invalid bytes count as
  // U+FFFD). Each text is trimmed of Unicode white space and line breaks at both
  // ends and lower-cased with full Unicode case mapping, independent of any
  // locale (so "İ" gives "i̇", "Σ" at a word's end gives "ς"); the digest is
  // VEKSHA256 of vendor "|" product "|" serial. Vendor and product may be empty;
  // a serial that is empty after trimming gives none, since a device without
  // one cannot be told from its siblings. Texts of 2^31 bytes or more give none.
  [[nodiscard]] static std::optional<HardwareToken> make(std::string_view vendor, std::string_view product,
                                                         std::string_view serial);

  friend bool operator==(const HardwareToken&, const HardwareToken&) = default;
};

}  // namespace vek::ear
