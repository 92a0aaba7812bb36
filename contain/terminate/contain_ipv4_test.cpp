/*
 * Checks the IPv4 text and range helpers with tables, and the interface listing against a network
 * built for the purpose. inPrivateNetwork() forks a child that enters its own network namespace,
 * runs a setup command there and sends the addresses back through a pipe. Its tests skip
 * themselves when the result starts with "skip: ", so without the needed rights localAddresses()
 * goes untested.
 */
#include "contain/terminate/contain_ipv4.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vek::contain {
namespace {

TEST(ContainIPv4, ValidTexts) {
  // The last text ends in a non-ASCII digit, whose bytes lie outside '0' to '9'. "1.2.3.0004"
  // fails on its four-digit piece although the value is 4.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.1", true},    {"0.0.0.0", true},         {"255.255.255.255", true},
      {"010.0.0.1", true},      {"000.000.000.000", true}, {"1.2.3.4", true},
      {"192.168.1.300", false}, {"256.0.0.1", false},      {"1.2.3", false},
      {"1.2.3.4.5", false},     {"1..2.3", false},         {"1.2.3.", false},
      {".1.2.3", false},        {"a.b.c.d", false},        {"", false},
      {"1.2.3.0004", false},    {" 1.2.3.4", false},       {"1.2.3.4 ", false},
      {"+1.2.3.4", false},      {"1.2.3.-4", false},       {"0x1.2.3.4", false},
      {"1.2.3.4\n", false},     {"::ffff:1.2.3.4", false}, {"1.2.3.٤", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ContainIPv4::isValid(text), valid);
  }
}

TEST(ContainIPv4, ParseIsTheSystemsConversion) {
  // The explicit length 9 keeps the NUL after the eight characters; as a plain literal the string
  // would end before it and be valid.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"10.0.0.5", 0x0A000005},     {"255.255.255.255", 0xFFFFFFFF}, {"0.0.0.0", 0},
      {"010.0.0.5", std::nullopt},  {"10.1", std::nullopt},          {"10.0.0.256", std::nullopt},
      {" 10.0.0.5", std::nullopt},  {"10.0.0.5 ", std::nullopt},     {std::string("10.0.0.5\0", 9), std::nullopt},
      {"", std::nullopt},           {"::1", std::nullopt},
  };
  for (const auto& [text, address] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ContainIPv4::parse(text), address);
  }
}

TEST(ContainIPv4, PrivateRangesAndTheirEdges) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.0", true},        {"10.255.255.255", true},  {"9.255.255.255", false}, {"11.0.0.0", false},
      {"172.16.0.0", true},      {"172.31.255.255", true},  {"172.15.255.255", false}, {"172.32.0.0", false},
      {"169.254.0.1", true},     {"169.253.0.1", false},    {"192.168.1.1", true},    {"192.169.0.1", false},
      {"127.0.0.1", false},      {"8.8.8.8", false},
  };
  for (const auto& [text, isPrivate] : cases) {
    SCOPED_TRACE(text);
    // parse() is dereferenced unchecked, so each text in the table must be a valid address.
    EXPECT_EQ(ContainIPv4::isPrivate(*ContainIPv4::parse(text)), isPrivate);
  }
}

TEST(ContainIPv4, LoopbackIsThe127Prefix) {
  EXPECT_TRUE(ContainIPv4::isLoopback("127.0.0.1"));
  EXPECT_TRUE(ContainIPv4::isLoopback("127.9.9.9"));
  EXPECT_TRUE(ContainIPv4::isLoopback("127."));
  EXPECT_FALSE(ContainIPv4::isLoopback("0127.0.0.1"));
  EXPECT_FALSE(ContainIPv4::isLoopback("12.7.0.1"));
  EXPECT_FALSE(ContainIPv4::isLoopback("127"));
}

// Runs `body` in a child process inside a fresh network namespace and returns what
// it wrote; "skip: ..." when the namespace cannot be made here.
std::string inPrivateNetwork(const std::string& setup) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "skip: pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string out;
    // Only the child changes namespace, and the command run by std::system inherits it, so the
    // setup leaves the test process's own network alone.
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "skip: cannot make a network namespace (needs root)";
    } else if (std::system(setup.c_str()) != 0) {
      out = "skip: ip could not set up the namespace";
    } else {
      for (const auto& address : ContainIPv4::localAddresses()) out += address + " ";
    }
    (void)!::write(pipeFds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // The output is drained before waitpid. The loop ends when read returns 0, which needs the write
  // end closed in both processes.
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST(ContainIPv4, LocalAddressesAreTheUpInterfacesWithoutLoopback) {
  // Two veth ends with addresses, only one up, and loopback up with 127.0.0.1 and
  // an extra 127.0.0.2.
  const std::string out = inPrivateNetwork(
      "ip link add vek-a type veth peer name vek-b && ip addr add 192.0.2.7/24 dev vek-a && "
      "ip addr add 192.0.2.8/24 dev vek-a && ip addr add 198.51.100.1/24 dev vek-b && "
      "ip link set vek-a up && ip addr add 127.0.0.2/8 dev lo && ip link set lo up");
  if (out.starts_with("skip: ")) GTEST_SKIP() << out.substr(6);
  EXPECT_EQ(out, "192.0.2.7 192.0.2.8 ");
}

TEST(ContainIPv4, NoAddressesWhereNothingIsUp) {
  // The command succeeds without changing anything, and the loopback interface of a fresh
  // namespace starts down.
  const std::string out = inPrivateNetwork("true");
  if (out.starts_with("skip: ")) GTEST_SKIP() << out.substr(6);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vek::contain
