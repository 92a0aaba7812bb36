#include "contain/terminate/contain_ipv4.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace vek::contain::ContainIPv4 {

bool isValid(std::string_view text) {
  int pieces = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // The cap of three digits also keeps value at 999 or less, so the sum below cannot overflow.
    if (++pieces > 4 || piece.empty() || piece.size() > 3) return false;
    int value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces == 4;
}

std::optional<std::uint32_t> parse(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  // c_str ends at the first NUL, so without the search a text with more behind a NUL would be
  // judged by its front part alone.
  if (text.find('\0') != std::string_view::npos || ::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

bool isPrivate(std::uint32_t address) {
  return (address >> 24) == 10 || (address >> 20) == 0xAC1 || (address >> 16) == 0xA9FE || (address >> 16) == 0xC0A8;
}

bool isLoopback(std::string_view text) { return text.starts_with("127."); }

std::set<std::string> localAddresses() {
  std::set<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0 || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
    if (!isLoopback(text)) addresses.emplace(text);
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace vek::contain::ContainIPv4
