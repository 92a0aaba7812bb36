#include "ear/net/mac.h"

namespace vek::ear {

std::string MAC::string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(17, ':');
  for (int octet = 0; octet < 6; ++octet) {
    const auto value = static_cast<unsigned>(raw >> (40 - 8 * octet)) & 0xFFU;
    const auto at = static_cast<std::size_t>(octet) * 3;
    text[at] = digits[value >> 4];
    text[at + 1] = digits[value & 0xFU];
  }
  return text;
}

}  // namespace vek::ear
