// ContainProc: the facts about a running process that decide whether it may be
// terminated, and the seam through which they are read from the operating system.
//
// The termination logic never asks the system directly: it takes a ContainProc, so
// tests run it against substitutes and the helper against the host's process table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::contain {

// One incarnation of a process: a pid together with its start time. A reused pid
// has a different start time, so the pair names exactly one program run.
struct ContainProcIdentity {
  // Set in `flags` for a system process (one the kernel runs for itself).
  static constexpr std::uint32_t systemProcessFlag = 0x1;

  std::int32_t pid = 0;
  std::uint32_t uid = 0;    // effective user id
  std::uint32_t ruid = 0;   // real user id
  std::uint32_t svuid = 0;  // saved user id
  std::uint64_t startSec = 0;
  std::uint64_t startUsec = 0;  // microseconds part, 0...999999
  std::uint32_t flags = 0;
  std::string comm;  // short command name: at most 16 bytes, valid UTF-8

  friend bool operator==(const ContainProcIdentity&, const ContainProcIdentity&) = default;
};

class ContainProc {
 public:
  // A TCP socket in the LISTEN state held by the process.
  struct ListenSocket {
    static constexpr std::int32_t familyIPv4 = 2;
    static constexpr std::uint8_t vflagIPv4 = 0x1;
    static constexpr std::uint8_t vflagIPv6 = 0x2;
    // `localAddr` of every socket that is not IPv4.
    static constexpr std::string_view notIPv4 = "ipv6";
    // `localAddr` of an IPv4 socket whose address cannot be formatted.
    static constexpr std::string_view unformattable = "?";

    std::int32_t family = 0;  // the socket's address family
    std::uint8_t vflag = 0;   // IP-version flags
    // Dotted IPv4 local address when family is IPv4 and vflag has the IPv4 bit,
    // otherwise `notIPv4`.
    std::string localAddr;
    std::int64_t port = 0;  // local port, host order

    friend bool operator==(const ListenSocket&, const ListenSocket&) = default;
  };

  virtual ~ContainProc() = default;

  // Every reader gives none for a pid at most 0 and for anything it cannot read;
  // none of them fails otherwise.

  // The process's identity; none when it does not exist (any more).
  [[nodiscard]] virtual std::optional<ContainProcIdentity> identity(std::int32_t pid) const = 0;
  // The absolute path of the process's executable.
  [[nodiscard]] virtual std::optional<std::string> path(std::int32_t pid) const = 0;
  // The argument vector, argv[0] first; an empty list when the process has none.
  [[nodiscard]] virtual std::optional<std::vector<std::string>> argv(std::int32_t pid) const = 0;
  // The TCP sockets in the LISTEN state the process holds, in descriptor order
  // (possibly empty).
  [[nodiscard]] virtual std::optional<std::vector<ListenSocket>> listenSockets(std::int32_t pid) const = 0;
  // When the kernel booted, in whole seconds since 1970; 0 when unreadable.
  [[nodiscard]] virtual std::int64_t bootSec() const = 0;
  // The home directory of user `uid` from the user database; none when the user
  // has no entry or the entry no directory.
  [[nodiscard]] virtual std::optional<std::string> homeDirectory(std::uint32_t uid) const = 0;

  // True when the process owns an IPv4 TCP listener on `port` bound to `ip` or to
  // the wildcard 0.0.0.0; an IPv6 listener that takes IPv4 too (the IPv4 flag set,
  // its IPv4 address in localAddr) counts. Always false for an `ip` that is not a valid dotted IPv4
  // text, is loopback (127.*) or is 0.0.0.0 itself. The address is compared as
  // text, so "010.0.0.1" never matches a listener on 10.0.0.1.
  [[nodiscard]] bool listens(std::int32_t pid, std::int64_t port, const std::string& ip) const;
};

}  // namespace vek::contain
