// A stand-in for an IPFIX collector in the exporters' tests: a UDP socket on
// loopback (IPv4 or IPv6) that keeps the datagrams, and a reader of the records
// in them through the templates they announce, for the fields a test checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace vek::tools::testing {

using Datagram = std::vector<std::uint8_t>;

class IPFIXReceiver {
 public:
  enum class Family : std::uint8_t { ipv4, ipv6 };

  // Bound to a free port on 127.0.0.1 or ::1; invalid when the family has no loopback here.
  explicit IPFIXReceiver(Family family = Family::ipv4);

  [[nodiscard]] bool valid() const { return port_ != 0; }
  [[nodiscard]] std::string host() const { return family_ == Family::ipv4 ? "127.0.0.1" : "::1"; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "HOST:PORT" as the tools take it.
  [[nodiscard]] std::string address() const;
  // From now on the port refuses, as a collector that went away.
  void close() { fd_.reset(); }
  // The datagrams received since the last call.
  [[nodiscard]] std::vector<Datagram> datagrams();

 private:
  Family family_;
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// The set ids of one IPFIX message; none when its header is not an IPFIX one of its length.
[[nodiscard]] std::vector<std::uint16_t> setIDs(std::span<const std::uint8_t> message);

// A data record's fields of up to eight bytes, by information element id, as numbers.
using IPFIXRecord = std::map<std::uint16_t, std::uint64_t>;

// The data records of `messages` in order, read with the templates sent before them.
[[nodiscard]] std::vector<IPFIXRecord> dataRecords(std::span<const Datagram> messages);

// Information element ids a test looks at (RFC 7012).
namespace element {
inline constexpr std::uint16_t octetDeltaCount = 1;
inline constexpr std::uint16_t packetDeltaCount = 2;
inline constexpr std::uint16_t protocolIdentifier = 4;
inline constexpr std::uint16_t sourceTransportPort = 7;
inline constexpr std::uint16_t destinationTransportPort = 11;
inline constexpr std::uint16_t flowEndReason = 136;
}  // namespace element

}  // namespace vek::tools::testing
