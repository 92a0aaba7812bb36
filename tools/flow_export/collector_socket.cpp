/*
 * Parses and prints collector addresses and opens the UDP socket that messages go out on. A parsed
 * address goes to CollectorSocket::open, which tries the resolved addresses in turn and keeps the
 * first that connects. The socket never blocks, so a send fails rather than waits.
 */
#include "tools/flow_export/collector_socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/number.h"

namespace vek::tools {

std::string CollectorAddress::text() const {
  // Brackets keep the host's colons apart from the port's, so "::1" and 4739 give "[::1]:4739",
  // which parseCollectorAddress reads back.
  const bool bracketed = host.find(':') != std::string::npos;
  return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

base::Expected<CollectorAddress, std::string> parseCollectorAddress(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return base::Unexpected("not a collector address (" + std::string(why) + "): " + std::string(text));
  };
  // The last colon, since an IPv6 host has its own: "::1:4739" splits into "::1" and "4739", and
  // is then refused for want of brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("HOST:PORT");
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("an IPv6 address goes in brackets");
  }
  // Tested after the brackets are off, so "[]:4739" is caught too.
  if (host.empty()) return bad("no host");
  const auto port = base::number<std::uint16_t>(portText);
  // 70000 does not fit 16 bits and gives no number; 0 does fit, so it needs its own test.
  if (!port || *port == 0) return bad("the port is 1 to 65535");
  return CollectorAddress{std::string(host), *port};
}

base::Expected<CollectorSocket, std::string> CollectorSocket::open(const CollectorAddress& address) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo could list the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int failed = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); failed != 0) {
    return base::Unexpected("cannot find the collector " + address.text() + ": " + ::gai_strerror(failed));
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  int lastError = 0;
  for (const addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
    base::UniqueFd fd(::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                               candidate->ai_protocol));
    if (!fd) {
      lastError = errno;
      continue;
    }
    // Connecting UDP sends nothing, so success does not show that a collector listens. It fixes
    // the peer and lets the kernel report a refusal on this socket.
    if (::connect(fd.get(), candidate->ai_addr, candidate->ai_addrlen) == 0) return CollectorSocket(std::move(fd));
    lastError = errno;
  }
  return base::Unexpected("cannot reach the collector " + address.text() + ": " + std::strerror(lastError));
}

bool CollectorSocket::send(std::span<const std::uint8_t> datagram) {
  const auto sent = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(datagram.size());
}

bool CollectorSocket::refused(int milliseconds) {
  // No events are asked for, because poll reports POLLERR regardless.
  pollfd waiting{.fd = fd_.get(), .events = 0, .revents = 0};
  if (::poll(&waiting, 1, milliseconds) != 1 || (waiting.revents & POLLERR) == 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so one refusal is reported once.
  return ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == ECONNREFUSED;
}

}  // namespace vek::tools
