/*
 * Answers whether a process's listening sockets cover an IPv4 address, screening the address
 * before it asks the virtual listenSockets.
 */
#include "contain/terminate/contain_proc.h"

#include <algorithm>

#include "contain/terminate/contain_ipv4.h"

namespace vek::contain {

namespace {
constexpr const char* wildcard = "0.0.0.0";
}  // namespace

bool ContainProc::listens(std::int32_t pid, std::int64_t port, const std::string& ip) const {
  // Screened first, because a wildcard listener would otherwise match a loopback address or
  // malformed text.
  if (!ContainIPv4::isValid(ip) || ContainIPv4::isLoopback(ip) || ip == wildcard) return false;
  const auto sockets = listenSockets(pid);
  // Unreadable sockets count as not listening.
  if (!sockets) return false;
  return std::ranges::any_of(*sockets, [&](const ListenSocket& socket) {
    // A dual-stack socket (the IPv4 flag on another family) takes IPv4 too.
    const bool ipv4 = socket.family == ListenSocket::familyIPv4 || (socket.vflag & ListenSocket::vflagIPv4) != 0;
    return ipv4 && socket.port == port &&
           (socket.localAddr == ip || socket.localAddr == wildcard);
  });
}

}  // namespace vek::contain
