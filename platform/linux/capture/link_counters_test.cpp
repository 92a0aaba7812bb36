#include "platform/linux/capture/link_counters.h"

#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstring>
#include <vector>

namespace vek::platform {
namespace {

// An answer to a link statistics request as the kernel writes it: the message
// header, the statistics header, and one attribute of `attributeType` holding
// the first `statsBytes` bytes of the counters.
std::vector<std::uint8_t> reply(std::uint16_t messageType, std::uint16_t attributeType, std::size_t statsBytes) {
  rtnl_link_stats64 stats{};
  stats.rx_packets = 120;
  stats.tx_packets = 7;
  constexpr std::size_t attributeAt = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(if_stats_msg)));
  const std::size_t size = attributeAt + RTA_LENGTH(statsBytes);
  // Laid out in room of the longest answer first: a vector's storage may be null
  // as far as the compiler can tell, and it says so under the sanitizers' flags.
  std::array<std::uint8_t, attributeAt + RTA_LENGTH(sizeof(rtnl_link_stats64))> bytes{};
  const nlmsghdr header{.nlmsg_len = static_cast<std::uint32_t>(size),
                        .nlmsg_type = messageType,
                        .nlmsg_flags = 0,
                        .nlmsg_seq = 1,
                        .nlmsg_pid = 0};
  std::memcpy(bytes.data(), &header, sizeof header);
  const rtattr attribute{.rta_len = static_cast<unsigned short>(RTA_LENGTH(statsBytes)), .rta_type = attributeType};
  std::memcpy(bytes.data() + attributeAt, &attribute, sizeof attribute);
  std::memcpy(bytes.data() + attributeAt + RTA_LENGTH(0), &stats, statsBytes);
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)};
}

TEST(LinkCounters, ReadsTheTwoFrameCountersOfTheKernelsAnswerOnly) {
  const LinkFrames counted{.received = 120, .sent = 7};
  EXPECT_EQ(LinkCounters::parseReply(reply(RTM_NEWSTATS, IFLA_STATS_LINK_64, sizeof(rtnl_link_stats64))), counted);
  EXPECT_EQ(LinkCounters::parseReply(reply(RTM_NEWSTATS, IFLA_STATS_LINK_64, 16)), counted) << "an older, shorter record";

  EXPECT_EQ(LinkCounters::parseReply(reply(NLMSG_ERROR, IFLA_STATS_LINK_64, 16)), std::nullopt);
  EXPECT_EQ(LinkCounters::parseReply(reply(RTM_NEWSTATS, IFLA_STATS_LINK_XSTATS, 16)), std::nullopt);
  EXPECT_EQ(LinkCounters::parseReply(reply(RTM_NEWSTATS, IFLA_STATS_LINK_64, 8)), std::nullopt) << "one counter only";
  auto cut = reply(RTM_NEWSTATS, IFLA_STATS_LINK_64, sizeof(rtnl_link_stats64));
  cut.resize(cut.size() - 1);
  EXPECT_EQ(LinkCounters::parseReply(cut), std::nullopt) << "a message longer than the answer";
  EXPECT_EQ(LinkCounters::parseReply({}), std::nullopt);
}

}  // namespace
}  // namespace vek::platform
