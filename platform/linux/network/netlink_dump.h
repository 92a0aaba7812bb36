// NetlinkDump: asking the kernel for a table over netlink (the neighbours over
// rtnetlink, the sockets over socket diagnostics) and reading the answer, which
// comes as datagrams of messages until one says the dump is done. Waiting for the
// kernel is bounded, so a kernel that stops answering holds no caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace vek::platform::NetlinkDump {

// What a reader of one datagram says: none when it cannot be read (the dump is
// given up), else whether the dump ended with it.
using Reader = std::function<std::optional<bool>(std::span<const std::uint8_t> datagram)>;

// Sends `request` (one whole netlink message, header first, with NLM_F_DUMP) on a
// new socket of netlink `protocol` and hands every datagram of the answer to
// `read` until it says the dump ended. True when it did; false when the socket
// could not be made or used, nothing came within two seconds, or `read` gave up.
[[nodiscard]] bool run(int protocol, std::span<const std::uint8_t> request, const Reader& read);

// The same with the request's bytes taken from a record (a header and a body).
template <typename Request>
[[nodiscard]] bool run(int protocol, const Request& request, const Reader& read) {
  return run(protocol, std::span(reinterpret_cast<const std::uint8_t*>(&request), sizeof request), read);
}

}  // namespace vek::platform::NetlinkDump
