/*
 * Reads the kernel's IPv4 neighbour table over rtnetlink and orders it by how recently entries
 * were confirmed. read sends one dump request through NetlinkDump::run, whose callback gives each
 * datagram to parse; parse walks the messages and neighbourIn decodes the attributes of one entry.
 * mostRecentFirst then filters and sorts what was gathered. A dump that fails midway yields
 * nothing, not the part already read.
 */
#include "platform/linux/network/kernel_neighbours.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

#include "base/byte_cursor.h"
#include "platform/linux/network/netlink_dump.h"

namespace vek::platform::KernelNeighbours {

namespace {

// Netlink speaks the machine's own byte order, little-endian on every machine this
// runs on; addresses are in network order.
constexpr std::size_t headerSize = 16;   // nlmsghdr
constexpr std::size_t neighbourSize = 12;  // ndmsg
constexpr std::size_t attributeHeader = 4;  // rtattr
constexpr std::size_t cacheInfoSize = 16;   // nda_cacheinfo

// Netlink pads messages and attributes to 4 bytes without counting the padding in their length: 10
// becomes 12, 12 stays 12.
std::size_t aligned(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

std::string dotted(std::span<const std::uint8_t> bytes) {
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, bytes.data(), text, sizeof text) ? std::string(text) : std::string();
}

std::optional<Neighbour> neighbourIn(const base::ByteCursor& message, std::size_t length) {
  // The family is the first byte of ndmsg; the length test comes first so that the fixed fields
  // can be read.
  if (length < headerSize + neighbourSize || message.u8(headerSize) != AF_INET) return std::nullopt;
  Neighbour entry;
  entry.state = message.le16(headerSize + 8);
  bool hasAddress = false, hasHardware = false;
  for (std::size_t at = headerSize + neighbourSize; at + attributeHeader <= length;) {
    const std::size_t size = message.le16(at);
    // A size below 4 would make dataSize wrap, and a size of 0 would never advance the loop. What
    // was decoded before the bad attribute still counts.
    if (size < attributeHeader || size > length - at) break;
    const std::size_t data = at + attributeHeader, dataSize = size - attributeHeader;
    switch (message.le16(at + 2)) {
      case NDA_DST:
        if (dataSize == 4) {
          entry.ip = dotted(message.bytes(data, 4));
          hasAddress = !entry.ip.empty();
        }
        break;
      case NDA_LLADDR:
        if (dataSize == 6) {
          entry.mac = message.be48(data);
          hasHardware = true;
        }
        break;
      case NDA_CACHEINFO:
        // The first field of nda_cacheinfo is the confirmation age. Without this attribute the age
        // stays 0, which sorts as just confirmed.
        if (dataSize >= cacheInfoSize) entry.confirmedAgo = message.le32(data);
        break;
      default:
        break;
    }
    at += aligned(size);
  }
  if (!hasAddress || !hasHardware) return std::nullopt;
  return entry;
}

}  // namespace

std::optional<std::vector<Neighbour>> parse(std::span<const std::uint8_t> datagram, bool& done) {
  const base::ByteCursor cursor(datagram);
  std::vector<Neighbour> entries;
  for (std::size_t at = 0; cursor.fits(at, headerSize);) {
    const std::size_t length = cursor.le32(at);
    // Requiring at least a header's length also guarantees that the walk moves on.
    if (length < headerSize || !cursor.fits(at, length)) return std::nullopt;
    const std::uint16_t type = cursor.le16(at + 4);
    if (type == NLMSG_DONE) {
      // Anything after the end message in the same datagram is ignored.
      done = true;
      return entries;
    }
    if (type == NLMSG_ERROR) return std::nullopt;
    if (type == RTM_NEWNEIGH) {
      if (auto entry = neighbourIn(base::ByteCursor(cursor.bytes(at, length)), length)) entries.push_back(*std::move(entry));
    }
    // The padding may carry `at` past the end of the data; the loop's fits test then stops it.
    at += aligned(length);
  }
  return entries;
}

std::vector<std::pair<std::string, std::uint64_t>> mostRecentFirst(std::vector<Neighbour> entries) {
  constexpr std::uint16_t current = NUD_REACHABLE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
  std::erase_if(entries, [](const Neighbour& entry) {
    return entry.mac == 0 || (entry.state & (current | NUD_STALE)) == 0 || (entry.state & (NUD_NOARP | NUD_FAILED)) != 0;
  });
  std::sort(entries.begin(), entries.end(), [](const Neighbour& a, const Neighbour& b) {
    // false sorts before true, so current entries lead whatever their age: a delay entry of 700
    // ticks comes before a stale one of 100.
    return std::tuple((a.state & current) == 0, a.confirmedAgo, a.ip) < std::tuple((b.state & current) == 0, b.confirmedAgo, b.ip);
  });
  std::vector<std::pair<std::string, std::uint64_t>> ordered;
  ordered.reserve(entries.size());
  for (auto& entry : entries) ordered.emplace_back(std::move(entry.ip), entry.mac);
  return ordered;
}

std::vector<std::pair<std::string, std::uint64_t>> read(std::size_t limit) {
  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ndm_family = AF_INET;
  std::vector<Neighbour> entries;
  const bool read = NetlinkDump::run(NETLINK_ROUTE, request, [&](std::span<const std::uint8_t> datagram) -> std::optional<bool> {
    bool done = false;
    auto part = parse(datagram, done);
    if (!part) return std::nullopt;
    for (auto& entry : *part) {
      // Entries beyond the limit are dropped, but the dump is still read to its end. The cut comes
      // before sorting, so it follows the kernel's order and not recency.
      if (entries.size() < limit) entries.push_back(std::move(entry));
    }
    return done;
  });
  if (!read) return {};
  return mostRecentFirst(std::move(entries));
}

}  // namespace vek::platform::KernelNeighbours
