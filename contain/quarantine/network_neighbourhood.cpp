/*
 * Turns routing messages and netstat text into the address tables that the quarantine's checks
 * use. The dump walk goes from message to message by each one's own length, and inside a message
 * from socket address to socket address by the bits of the address mask, pairing an IPv4
 * destination with a link-layer gateway. Netstat text is split twice, into lines and then into
 * fields. No state is kept between calls, and input that doesn't fit the layout yields fewer
 * entries instead of an error.
 */
#include "contain/quarantine/network_neighbourhood.h"

#include <algorithm>
#include <optional>

#include "base/byte_cursor.h"
#include "contain/terminate/contain_ipv4.h"

namespace vek::contain::VEKQuarantine {

namespace {

// Layout of a routing message and of the socket addresses after it.
constexpr std::size_t headerSize = 92;
constexpr std::size_t addressMaskOffset = 12;
constexpr std::uint8_t familyIPv4 = 2;
constexpr std::uint8_t familyLink = 18;
constexpr std::size_t socketAddressHeader = 8;
constexpr std::uint32_t destinationBit = 0;
constexpr std::uint32_t gatewayBit = 1;
constexpr std::uint32_t addressBits = 8;

// Lengths are rounded up to a multiple of 4, so 17 becomes (17 + 3) & ~3 = 20. A length below 5,
// zero included, gives 4, so the walk moves on in any case.
std::size_t step(std::uint8_t length) {
  if (length < 5) return 4;
  return (std::size_t{length} + 3) & ~std::size_t{3};
}

// Runs of separators count as one, so no piece is empty. The pieces are views into `text` and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(separators, at)) != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

}  // namespace

std::string macText(std::uint64_t raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (int shift = 40; shift >= 0; shift -= 8) {
    if (!text.empty()) text += ':';
    text += digits[(raw >> (shift + 4)) & 0xF];
    text += digits[(raw >> shift) & 0xF];
  }
  return text;
}

std::map<std::string, std::string> neighboursInRoutingMessages(std::span<const std::uint8_t> dump) {
  std::map<std::string, std::string> table;
  const base::ByteCursor all(dump);
  std::size_t offset = 0;
  while (all.fits(offset, headerSize)) {
    const std::size_t length = all.le16(offset);
    // A length of 0 would keep the loop at the same offset, so a length below the header size has
    // to end it.
    if (length < headerSize || !all.fits(offset, length)) break;
    const base::ByteCursor message(all.bytes(offset, length));
    const std::uint32_t present = message.le32(addressMaskOffset);
    std::optional<std::string> ip;
    std::optional<std::uint64_t> mac;
    std::size_t at = headerSize;
    for (std::uint32_t bit = 0; bit < addressBits; ++bit) {
      // An unset bit has no socket address in the message, so `at` stays where it is; moving it
      // would misread the addresses that follow.
      if ((present & (1U << bit)) == 0) continue;
      if (!message.fits(at, 2)) break;
      const std::uint8_t socketLength = message.u8(at);
      const std::uint8_t family = message.u8(at + 1);
      if (bit == destinationBit && family == familyIPv4 && message.fits(at, socketAddressHeader)) {
        ip = std::to_string(message.u8(at + 4)) + "." + std::to_string(message.u8(at + 5)) + "." +
             std::to_string(message.u8(at + 6)) + "." + std::to_string(message.u8(at + 7));
      } else if (bit == gatewayBit && family == familyLink && message.fits(at, socketAddressHeader)) {
        const std::size_t nameLength = message.u8(at + 5);
        // The hardware bytes come after the interface name: with a 3-byte name they start 8 + 3 =
        // 11 bytes into the socket address.
        const std::size_t hardwareAt = at + socketAddressHeader + nameLength;
        if (message.u8(at + 6) == 6 && message.fits(hardwareAt, 6)) mac = message.be48(hardwareAt);
      }
      at += step(socketLength);
    }
    if (ip && mac && *mac != 0) table[*ip] = macText(*mac);
    offset += length;
  }
  return table;
}

std::set<std::string> defaultGatewaysInNetstat(std::string_view output) {
  std::set<std::string> found;
  for (const auto line : split(output, "\n")) {
    const auto fields = split(line, " \t");
    // The parse drops gateways such as "link#17", which are no IPv4 address.
    if (fields.size() >= 2 && fields[0] == "default" && ContainIPv4::parse(fields[1])) found.emplace(fields[1]);
  }
  return found;
}

std::set<std::string> gateways(const Run& run) {
  return defaultGatewaysInNetstat(run("/usr/sbin/netstat", {"-rn", "-f", "inet"}));
}

}  // namespace vek::contain::VEKQuarantine
