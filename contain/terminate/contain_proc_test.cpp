/*
 * Checks ContainProc::listens against a scripted process table, so no real process or socket is
 * involved. A table of cases varies the sockets, the port and the address asked for, and a second
 * test varies the pid. The other readers answer none or 0, since listens calls only listenSockets.
 */
#include "contain/terminate/contain_proc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::contain {
namespace {

using Socket = ContainProc::ListenSocket;

// A process table of one process whose listening sockets the test sets.
class ScriptedProc : public ContainProc {
 public:
  static constexpr std::int32_t pid = 4242;
  // None stands for sockets that cannot be read, an empty vector for a process that holds no
  // listener; listens must answer false to both.
  std::optional<std::vector<Socket>> sockets;

  std::optional<ContainProcIdentity> identity(std::int32_t) const override { return std::nullopt; }
  std::optional<std::string> path(std::int32_t) const override { return std::nullopt; }
  std::optional<std::vector<std::string>> argv(std::int32_t) const override { return std::nullopt; }
  std::optional<std::vector<Socket>> listenSockets(std::int32_t asked) const override {
    // Another pid reads as unreadable, so a listens that passed on the wrong pid would find
    // nothing.
    return asked == pid ? sockets : std::nullopt;
  }
  std::int64_t bootSec() const override { return 0; }
  std::optional<std::string> homeDirectory(std::uint32_t) const override { return std::nullopt; }
};

Socket v4(const std::string& address, std::int64_t port) {
  return {.family = 2, .vflag = 0x1, .localAddr = address, .port = port};
}
// Family 10 with only the IPv6 flag fails both halves of the IPv4 test in listens, so the port and
// address are not compared.
Socket v6(std::int64_t port) { return {.family = 10, .vflag = 0x2, .localAddr = "ipv6", .port = port}; }

TEST(ContainProc, ListensOnlyOnAMatchingIPv4Listener) {
  struct Case {
    const char* name;
    std::optional<std::vector<Socket>> sockets;
    std::int64_t port;
    std::string ip;
    bool listens;
  };
  // Flags 0x3 hold the IPv4 bit, so a family 10 socket passes as IPv4 and its address decides.
  // Family 2 with flags 0x2 passes by family alone, and is turned down because "ipv6" equals
  // neither the address asked for nor 0.0.0.0. The rows asking for the wildcard or loopback have a
  // listener that would match by text, so only the screening of the address can make them false.
  const std::vector<Case> cases = {
      {"exact address", std::vector{v4("192.168.1.20", 8080)}, 8080, "192.168.1.20", true},
      {"wildcard covers any address", std::vector{v4("0.0.0.0", 8080)}, 8080, "10.1.2.3", true},
      {"other port", std::vector{v4("192.168.1.20", 8080)}, 8081, "192.168.1.20", false},
      {"other address", std::vector{v4("192.168.1.21", 8080)}, 8080, "192.168.1.20", false},
      {"loopback listener", std::vector{v4("127.0.0.1", 8080)}, 8080, "192.168.1.20", false},
      {"IPv6 only", std::vector{v6(8080)}, 8080, "192.168.1.20", false},
      {"family 2 without the v4 flag formats as ipv6", std::vector{Socket{2, 0x2, "ipv6", 8080}}, 8080, "192.168.1.20",
       false},
      {"an IPv6 socket that takes IPv4 too, on any address", std::vector{Socket{10, 0x3, "0.0.0.0", 8080}}, 8080,
       "192.168.1.20", true},
      {"an IPv6 socket on an IPv4-mapped address", std::vector{Socket{10, 0x3, "192.168.1.20", 8080}}, 8080,
       "192.168.1.20", true},
      {"an IPv6-only socket", std::vector{Socket{10, 0x2, "ipv6", 8080}}, 8080, "192.168.1.20", false},
      {"one of several", std::vector{v6(8080), v4("10.0.0.1", 22), v4("0.0.0.0", 8080)}, 8080, "10.0.0.9", true},
      {"no sockets", std::vector<Socket>{}, 8080, "192.168.1.20", false},
      {"unreadable sockets", std::nullopt, 8080, "192.168.1.20", false},
      {"asked for the wildcard", std::vector{v4("0.0.0.0", 8080)}, 8080, "0.0.0.0", false},
      {"asked for loopback", std::vector{v4("127.0.0.1", 8080)}, 8080, "127.0.0.1", false},
      {"asked for loopback, wildcard listener", std::vector{v4("0.0.0.0", 8080)}, 8080, "127.0.0.1", false},
      {"asked for malformed text", std::vector{v4("0.0.0.0", 8080)}, 8080, "10.0.0", false},
      {"compared as text", std::vector{v4("10.0.0.1", 8080)}, 8080, "010.0.0.1", false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the expectation is shared by all rows.
    SCOPED_TRACE(c.name);
    ScriptedProc proc;
    proc.sockets = c.sockets;
    EXPECT_EQ(proc.listens(ScriptedProc::pid, c.port, c.ip), c.listens);
  }
}

TEST(ContainProc, ListensAsksAboutTheGivenPid) {
  ScriptedProc proc;
  proc.sockets = std::vector{v4("0.0.0.0", 8080)};
  EXPECT_TRUE(proc.listens(ScriptedProc::pid, 8080, "10.0.0.9"));
  // Same port and address as the call above; only the pid differs, so the pid alone turns the
  // answer.
  EXPECT_FALSE(proc.listens(ScriptedProc::pid + 1, 8080, "10.0.0.9"));
}

}  // namespace
}  // namespace vek::contain
