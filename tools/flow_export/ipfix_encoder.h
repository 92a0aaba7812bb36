// IPFIXEncoder: metered flows as IPFIX messages (RFC 7011), encoded by libfixbuf.
//
// Two templates, one per address family, with the standard information elements
// of RFC 7012: the addresses, transport ports and protocol, packet and octet
// delta counts, flow start and end in milliseconds, source and destination
// hardware addresses, the VLAN id and the flow end reason. The encoder only
// makes messages, each small enough for one UDP datagram; who sends them, and
// when the templates go again, is its owner's business.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"
#include "tools/flow_export/flow_meter.h"

namespace vek::tools {

struct IPFIXMessage {
  std::vector<std::uint8_t> bytes;
  std::size_t records = 0;  // data records in it

  friend bool operator==(const IPFIXMessage&, const IPFIXMessage&) = default;
};

class IPFIXEncoder {
 public:
  // Messages stay within this many bytes: an Ethernet MTU less the IPv6 and UDP headers.
  static constexpr std::uint16_t maxMessageBytes = 1400;

  // An encoder for one observation domain, or what libfixbuf refused.
  [[nodiscard]] static base::Expected<std::unique_ptr<IPFIXEncoder>, std::string> create(
      std::uint32_t observationDomain);
  ~IPFIXEncoder();
  IPFIXEncoder(const IPFIXEncoder&) = delete;
  IPFIXEncoder& operator=(const IPFIXEncoder&) = delete;

  // One message with both templates, stamped with `exportTime` (seconds since 1970).
  [[nodiscard]] base::Expected<IPFIXMessage, std::string> templates(std::uint32_t exportTime);
  // The flows as data records in as few messages as fit.
  [[nodiscard]] base::Expected<std::vector<IPFIXMessage>, std::string> records(std::span<const MeteredFlow> flows,
                                                                              std::uint32_t exportTime);

 private:
  struct Fixbuf;
  explicit IPFIXEncoder(std::unique_ptr<Fixbuf> fixbuf);
  std::unique_ptr<Fixbuf> fixbuf_;
};

}  // namespace vek::tools
