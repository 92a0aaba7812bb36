/*
 * Pins the exact reason texts of the three termination checks and the order in which each applies
 * its rules. A table row is one call, with nullopt standing for an accepted input, and rows that
 * break several rules at once show which one is reported. The identity table holds the live
 * process fixed and varies the expected values and the live path, while a separate test takes the
 * live start time to its upper extreme.
 */
#include "contain/terminate/contain_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::contain {
namespace {

using ContainChecks::addressReason;
using ContainChecks::identityMismatch;
using ContainChecks::portReason;

// Gives every case the same armed policy with limits of 1, so a different answer can come only
// from the port or the set.
ContainPolicy policyAllowing(std::set<std::int64_t> ports) {
  return ContainPolicy{.armed = true, .allowedPorts = std::move(ports), .maxPer10Min = 1, .maxPerDay = 1};
}

TEST(ContainChecks, PortRulesInOrder) {
  struct Case {
    std::int64_t port;
    std::set<std::int64_t> allowed;
    std::optional<std::string> reason;
  };
  // The range comes first, then the protected port, then the empty set, then membership: -1 with
  // an empty set is out of range, and 18789 stays protected whether listed or not. Ports 1 and
  // 65535 are the accepted ends of the range, and 65535 is refused once the set contains it.
  const std::vector<Case> cases = {
      {0, {8080}, "port 0 out of range"},
      {65536, {8080}, "port 65536 out of range"},
      {-1, {}, "port -1 out of range"},
      {18789, {18789}, "port 18789 is protected (OpenClaw gateway)"},
      {18789, {}, "port 18789 is protected (OpenClaw gateway)"},
      {8080, {}, "policy allowedPorts is empty: refusing everything"},
      {8080, {8080}, "port 8080 is an allowed port in the policy"},
      {9000, {8080}, std::nullopt},
      {1, {8080}, std::nullopt},
      {65535, {8080}, std::nullopt},
      {65535, {65535}, "port 65535 is an allowed port in the policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(portReason(c.port, policyAllowing(c.allowed)), c.reason);
  }
}

TEST(ContainChecks, AddressRulesInOrder) {
  const std::set<std::string> local = {"192.168.1.20", "10.0.0.5"};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"192.168.1.20", std::nullopt},
      {"10.0.0.5", std::nullopt},
      {"192.168.1.300", "malformed IPv4 address"},
      {"1.2.3", "malformed IPv4 address"},
      {"1.2.3.4.5", "malformed IPv4 address"},
      {"1..2.3", "malformed IPv4 address"},
      {"a.b.c.d", "malformed IPv4 address"},
      {"", "malformed IPv4 address"},
      {"::1", "malformed IPv4 address"},
      {"127.0.0.1", "127.0.0.1 is not a routable local address"},
      {"127.255.0.9", "127.255.0.9 is not a routable local address"},
      {"0.0.0.0", "0.0.0.0 is not a routable local address"},
      {"10.0.0.9", "10.0.0.9 is not an address of this Mac"},
      // Valid text, but not the text the local set holds.
      {"010.0.0.5", "010.0.0.5 is not an address of this Mac"},
  };
  for (const auto& [ip, reason] : cases) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(addressReason(ip, local), reason);
  }
  EXPECT_EQ(addressReason("127.0.0.1", {"127.0.0.1"}), "127.0.0.1 is not a routable local address")
      << "loopback is refused even when listed as local";
}

TEST(ContainChecks, IdentityMismatchInOrder) {
  const ContainProcIdentity live{.pid = 4242,
                                 .uid = 501,
                                 .ruid = 501,
                                 .svuid = 501,
                                 .startSec = 1700000000,
                                 .startUsec = 250000,
                                 .comm = "server"};
  const std::string path = "/opt/app/bin/server";
  // One slash and 79 letters make the 80; longPath puts five more characters in front, 85 in all,
  // and the reason quotes just the last 80.
  const std::string long80 = "/" + std::string(79, 'b');  // exactly 80 characters
  const std::string longPath = "/aaaa" + long80;
  struct Case {
    const char* name;
    std::string expectedPath;
    std::int64_t sec;
    std::int32_t usec;
    std::optional<std::string> livePath;
    std::optional<std::string> reason;
  };
  // Rows that fail in more than one way fix the order: unreadable path, then path, then start
  // time. The empty expected path equals the empty live path and is still refused. In the row with
  // long paths the two differ only ahead of their last 80 characters, so both quotes read the
  // same.
  const std::vector<Case> cases = {
      {"matching", path, 1700000000, 250000, path, std::nullopt},
      {"unreadable path wins over everything", "", -1, -1, std::nullopt, "process path unreadable"},
      {"empty expected path", "", 1700000000, 250000, "", "path changed (expected , now )"},
      {"other path", "/opt/app/bin/old", 1700000000, 250000, path,
       "path changed (expected /opt/app/bin/old, now /opt/app/bin/server)"},
      {"path checked before time", "/x", 0, 0, path, "path changed (expected /x, now /opt/app/bin/server)"},
      {"long paths quoted by their tail", longPath, 1700000000, 250000, "/tmp" + long80,
       "path changed (expected " + long80 + ", now " + long80 + ")"},
      {"other seconds", path, 1700000001, 250000, path, "start time changed (pid reused)"},
      {"other microseconds", path, 1700000000, 250001, path, "start time changed (pid reused)"},
      {"negative seconds", path, -1, 250000, path, "start time changed (pid reused)"},
      {"negative microseconds", path, 1700000000, -1, path, "start time changed (pid reused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identityMismatch(c.expectedPath, c.sec, c.usec, live, c.livePath), c.reason);
  }
}

TEST(ContainChecks, NegativeTimesNeverMatchEvenAHugeStartTime) {
  // -1 seen as unsigned would equal a start time of 2^64-1.
  const ContainProcIdentity live{.startSec = UINT64_MAX, .startUsec = UINT64_MAX};
  // Both paths are "/a", so the path rule passes and the answer comes from the times alone.
  EXPECT_EQ(identityMismatch("/a", -1, -1, live, "/a"), "start time changed (pid reused)");
}

}  // namespace
}  // namespace vek::contain
