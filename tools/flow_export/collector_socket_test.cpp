/*
 * Checks how collector addresses are read from HOST:PORT text and written back, and how opening a
 * socket reports a host that cannot be found. One table drives the parser: each row holds a text
 * and the address it must give, or none where it must be refused.
 */
#include "tools/flow_export/collector_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::tools {
namespace {

TEST(CollectorAddress, ParsesHostAndPort) {
  struct Case {
    std::string text;
    std::optional<CollectorAddress> address;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:4739", CollectorAddress{"127.0.0.1", 4739}},
      {"collector.example:9995", CollectorAddress{"collector.example", 9995}},
      {"[::1]:4739", CollectorAddress{"::1", 4739}},
      {"[fe80::1%eth0]:1", CollectorAddress{"fe80::1%eth0", 1}},
      {"h:65535", CollectorAddress{"h", 65535}},
      {"collector", std::nullopt},
      {":4739", std::nullopt},
      {"[]:4739", std::nullopt},
      {"::1:4739", std::nullopt},
      {"h:", std::nullopt},
      {"h:0", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:-1", std::nullopt},
      {"h:47x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseCollectorAddress(c.text);
    if (c.address) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.address);
      // Parsing takes the brackets off an IPv6 host and text() must put them back: "::1" with 4739
      // prints as "[::1]:4739".
      EXPECT_EQ(parsed->text(), c.text);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().find(c.text), std::string::npos) << parsed.error();
    }
  }
}

TEST(CollectorSocket, SaysWhenTheHostIsNotFound) {
  // The top-level domain .invalid is reserved, so the name is not expected to resolve on any
  // network.
  const auto socket = CollectorSocket::open({"no-such-collector.invalid", 4739});
  ASSERT_FALSE(socket);
  EXPECT_TRUE(socket.error().starts_with("cannot find the collector no-such-collector.invalid:4739: "))
      << socket.error();
}

}  // namespace
}  // namespace vek::tools
