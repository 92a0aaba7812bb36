// The way to an IPFIX collector over UDP: its address as a person writes it, and
// a connected datagram socket that sends one message per datagram.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/unique_fd.h"

namespace vek::tools {

struct CollectorAddress {
  std::string host;  // a name, an IPv4 address or an IPv6 address (without brackets)
  std::uint16_t port = 0;

  // "HOST:PORT", with an IPv6 address in brackets.
  std::string text() const;

  friend bool operator==(const CollectorAddress&, const CollectorAddress&) = default;
};

// "HOST:PORT" or "[IPv6]:PORT" with a port of 1 to 65535, or what is wrong with it.
[[nodiscard]] base::Expected<CollectorAddress, std::string> parseCollectorAddress(std::string_view text);

class CollectorSocket {
 public:
  // Resolves the host (its first address that takes a connection) and connects a
  // UDP socket to it; or one line saying why not.
  [[nodiscard]] static base::Expected<CollectorSocket, std::string> open(const CollectorAddress& address);

  // Sends one datagram without waiting; false when it did not go whole, as when
  // the collector's host refused an earlier one.
  [[nodiscard]] bool send(std::span<const std::uint8_t> datagram);
  // Whether the collector's host has answered a datagram with "port unreachable"
  // within `milliseconds`: nothing listens there.
  [[nodiscard]] bool refused(int milliseconds);

 private:
  explicit CollectorSocket(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace vek::tools
