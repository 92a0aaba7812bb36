/*
 * Sends one netlink request and passes the reply datagrams to a reader until it reports the end; a
 * socket error, a short send, a timeout or a refusal by the reader ends the run with false.
 */
#include "platform/linux/network/netlink_dump.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.h"

namespace vek::platform::NetlinkDump {

bool run(int protocol, std::span<const std::uint8_t> request, const Reader& read) {
  const base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!fd) return false;
  // The limit applies to each wait for a datagram, not to the dump as a whole.
  const timeval wait{.tv_sec = 2, .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::send(fd.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return false;
  std::vector<std::uint8_t> datagram(32768);
  while (true) {
    const ssize_t got = ::recv(fd.get(), datagram.data(), datagram.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    const auto done = read(std::span(datagram.data(), static_cast<std::size_t>(got)));
    if (!done) return false;
    if (*done) return true;
  }
}

}  // namespace vek::platform::NetlinkDump
