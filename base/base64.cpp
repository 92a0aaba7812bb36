/*
 * Converts between bytes and padded Base64 text through 24-bit groups: three bytes on one side,
 * four 6-bit characters on the other. The encoder indexes the alphabet, and the decoder uses the
 * inverse table built from the same string at compile time, so the two agree.
 */
#include "base/base64.h"

#include <algorithm>
#include <array>

namespace vek::base {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Table values run from 0 to 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t notInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> decodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(notInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    // Absent bytes count as zero bits: "f" (0x66) gives 0x660000, whose first two 6-bit values, 25
    // and 32, become "Zg" before the padding.
    for (std::size_t i = 0; i < 3; ++i) group = group << 8 | (i < count ? bytes[at + i] : 0U);
    for (std::size_t i = 0; i < 4; ++i) {
      // count bytes fill count + 1 characters; the rest of the four is padding.
      text += i <= count ? alphabet[group >> (18 - 6 * i) & 0x3F] : '=';
    }
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A text that is not empty has at least 4 characters here, so the second-last one exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    const std::size_t characters = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < characters; ++i) {
      const std::uint8_t value = decodeTable[static_cast<unsigned char>(text[at + i])];
      if (value == notInAlphabet) return std::nullopt;  // also an "=" before the padding
      group = group << 6 | value;
    }
    group <<= 6 * (4 - characters);
    // One or two padding characters leave 4 or 2 bits that carry no byte; a canonical text has them zero.
    const std::size_t count = characters - 1;
    // For "Zh==" the group is 0x661000 and count is 1; masking with 0xFFFF leaves 0x1000, so the
    // text is refused.
    if (count < 3 && (group & (0xFFFFFFU >> (8 * count))) != 0) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * i)));
  }
  return bytes;
}

}  // namespace vek::base
