#include "platform/linux/capture/link_counters.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/byte_cursor.h"

namespace vek::platform {

namespace {

// Room for the answer: its headers and the 64-bit link counters, which newer
// kernels extend.
constexpr std::size_t replyBytes = 4096;

template <typename T>
std::optional<T> structAt(const base::ByteCursor& cursor, std::size_t at) {
  const auto bytes = cursor.bytes(at, sizeof(T));
  if (bytes.size() != sizeof(T)) return std::nullopt;
  T value{};
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

}  // namespace

std::optional<LinkCounters> LinkCounters::open() {
  base::UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket) return std::nullopt;
  return LinkCounters(std::move(socket));
}

std::optional<LinkFrames> LinkCounters::frames(int interfaceIndex) {
  struct {
    nlmsghdr header;
    if_stats_msg message;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETSTATS;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence_;
  request.message.family = AF_UNSPEC;
  request.message.ifindex = static_cast<std::uint32_t>(interfaceIndex);
  request.message.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket_.get(), &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(request))) {
    return std::nullopt;
  }
  std::array<std::uint8_t, replyBytes> reply{};
  while (true) {
    const ssize_t n = ::recv(socket_.get(), reply.data(), reply.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > reply.size()) return std::nullopt;
    const std::span<const std::uint8_t> answer(reply.data(), static_cast<std::size_t>(n));
    // An answer to an earlier request that gave up is passed over.
    const auto header = structAt<nlmsghdr>(base::ByteCursor(answer), 0);
    if (header && header->nlmsg_seq != sequence_) continue;
    return parseReply(answer);
  }
}

std::optional<LinkFrames> LinkCounters::parseReply(std::span<const std::uint8_t> reply) {
  const base::ByteCursor cursor(reply);
  const auto header = structAt<nlmsghdr>(cursor, 0);
  if (!header || header->nlmsg_type != RTM_NEWSTATS || header->nlmsg_len > reply.size()) return std::nullopt;
  const std::size_t end = header->nlmsg_len;
  // The attributes follow the message, each aligned to four bytes.
  for (std::size_t at = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(if_stats_msg))); at < end;) {
    const auto attribute = structAt<rtattr>(cursor, at);
    if (!attribute || attribute->rta_len < sizeof(rtattr) || attribute->rta_len > end - at) return std::nullopt;
    if (attribute->rta_type == IFLA_STATS_LINK_64) {
      // Older kernels send a shorter record; the two counters sit at its start.
      rtnl_link_stats64 stats{};
      const auto body = cursor.bytes(at + RTA_LENGTH(0), std::min<std::size_t>(attribute->rta_len - RTA_LENGTH(0), sizeof(stats)));
      if (body.size() < 2 * sizeof(std::uint64_t)) return std::nullopt;
      std::memcpy(&stats, body.data(), body.size());
      return LinkFrames{.received = stats.rx_packets, .sent = stats.tx_packets};
    }
    at += RTA_ALIGN(attribute->rta_len);
  }
  return std::nullopt;
}

}  // namespace vek::platform
