// Base64 texts of byte strings: RFC 4648's standard alphabet with "=" padding.
//
// Decoding is strict, so that each byte string has exactly one accepted text and
// a damaged text is noticed rather than read as different bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vek::base {

// The padded text of `bytes`: 4 characters per started group of 3 bytes, e.g. 44
// for 32 bytes; "" for no bytes.
[[nodiscard]] std::string base64Encode(std::span<const std::uint8_t> bytes);

// The bytes of a padded text, or none when the text is not exactly what
// base64Encode writes: a length that is not a multiple of 4, a character outside
// the alphabet (white space and line breaks included), "=" anywhere but as the
// last one or two characters, or unused bits of the last group that are not zero.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace vek::base
