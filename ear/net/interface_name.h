// The one rule for what may be passed as a network interface name, shared by the
// capture device (which refuses anything else before touching the system) and the
// helper's configuration (which ignores a pinned name that breaks it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vek::ear {

// Interface names fit the kernel's 16-byte field with its terminating NUL.
inline constexpr std::size_t maxInterfaceNameBytes = 15;

// True when `name` has 1 to 15 bytes and every byte is printable ASCII other than
// the space (0x21 to 0x7E). Multi-byte UTF-8 is refused byte by byte.
[[nodiscard]] constexpr bool validInterfaceName(std::string_view name) {
  return !name.empty() && name.size() <= maxInterfaceNameBytes &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace vek::ear
