/*
 * Turns addresses held as numbers into text. ipText picks the form by the variant's case, and
 * ipv6Text borrows ipv4Text for the tail of a mapped address.
 */
#include "ear/net/ip_address.h"

#include <array>

namespace vek::ear {

std::string ipv4Text(std::uint32_t address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string(address >> shift & 0xFFU);
  }
  return text;
}

namespace {

void appendHexGroup(std::string& text, unsigned group) {
  static constexpr char digits[] = "0123456789abcdef";
  // Zeros are dropped only until the first other digit, and the last digit is written regardless:
  // 0x0201 gives "201" and 0 gives "0".
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = group >> shift & 0xFU;
    if (digit != 0 || started || shift == 0) {
      text += digits[digit];
      started = true;
    }
  }
}

}  // namespace

std::string ipv6Text(IPv6Address address) {
  // ::ffff:0:0/96 is the one embedded-IPv4 prefix whose mixed form RFC 5952 asks for.
  if (address.hi == 0 && address.lo >> 32 == 0xFFFF) {
    return "::ffff:" + ipv4Text(static_cast<std::uint32_t>(address.lo));
  }
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 4; ++i) {
    groups[static_cast<std::size_t>(i)] = static_cast<unsigned>(address.hi >> (48 - 16 * i) & 0xFFFFU);
    groups[static_cast<std::size_t>(i + 4)] = static_cast<unsigned>(address.lo >> (48 - 16 * i) & 0xFFFFU);
  }
  // One past the last index means no run was found, a position the writing loop never reaches.
  std::size_t bestStart = groups.size();
  std::size_t bestLength = 1;  // a single zero group is never compressed
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs stays.
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own increment takes the last step: a run of five from group 2 sets i to 6, and
      // writing resumes at group 7.
      i += bestLength - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!text.empty() && text.back() != ':') text += ':';
    appendHexGroup(text, groups[i]);
  }
  return text;
}

std::string ipText(const IPAddress& address) {
  if (const auto* v4 = std::get_if<std::uint32_t>(&address.value)) return ipv4Text(*v4);
  return ipv6Text(std::get<IPv6Address>(address.value));
}

}  // namespace vek::ear
