/*
 * Checks the text forms of addresses and that the two address families stay distinct. The IPv6
 * inputs go through the system's inet_pton, so the expected text is compared with a reading made
 * independently of the code under test.
 */
#include "ear/net/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::ear {
namespace {

IPv6Address parse(const std::string& text) {
  std::uint8_t b[16];
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), b), 1) << text;
  IPv6Address a;
  for (int i = 0; i < 8; ++i) {
    // Both halves fill in one pass, first wire byte highest: after eight rounds b[0] is the top
    // byte of hi and b[8] that of lo.
    a.hi = a.hi << 8 | b[i];
    a.lo = a.lo << 8 | b[i + 8];
  }
  return a;
}

TEST(IPAddress, IPv6TextFollowsRFC5952) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"fe80:0:0:0:0:0:0:0", "fe80::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"ff02::fb", "ff02::fb"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(ipv6Text(parse(input)), expected);
  }
}

TEST(IPAddress, IPv4TextAndEquality) {
  // 3232235777 is 0xC0A80101, the bytes 192, 168, 1 and 1.
  EXPECT_EQ(ipv4Text(3232235777U), "192.168.1.1");
  EXPECT_EQ(ipv4Text(0), "0.0.0.0");
  EXPECT_EQ(ipText(IPAddress::v4(0xFFFFFFFF)), "255.255.255.255");
  EXPECT_NE(IPAddress::v4(0xC0000201), IPAddress::v6(parse("::ffff:192.0.2.1")));
  EXPECT_EQ(IPAddress::v6({1, 2}), IPAddress::v6({1, 2}));
}

}  // namespace
}  // namespace vek::ear
