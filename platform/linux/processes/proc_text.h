// ProcText: the text formats of Linux's /proc process files, parsed without the
// files, so that odd command names, short lines and foreign tables are handled in
// one tested place. Nothing here touches the system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contain/terminate/contain_proc.h"

namespace vek::platform::ProcText {

// The kernel thread flag (PF_KTHREAD) in the flags field of /proc/<pid>/stat.
inline constexpr std::uint32_t kernelThreadFlag = 0x00200000;

// The fields of /proc/<pid>/stat the process facts need.
struct Stat {
  std::int32_t pid = 0;
  std::string comm;  // raw bytes between the parentheses
  std::int32_t ppid = 0;
  std::uint32_t flags = 0;
  std::uint64_t startTicks = 0;  // start time in clock ticks since boot

  friend bool operator==(const Stat&, const Stat&) = default;
};

// One line of /proc/<pid>/stat: "pid (comm) state ppid ... flags ... starttime ...".
// The command name may hold spaces and parentheses, so it runs to the LAST ")".
// None when a needed field is missing or not a number.
[[nodiscard]] std::optional<Stat> parseStat(std::string_view line);

// The fields of /proc/<pid>/status the process facts need.
struct Status {
  std::int32_t tgid = 0;  // the thread group (process) the id belongs to
  std::uint32_t ruid = 0;
  std::uint32_t euid = 0;
  std::uint32_t suid = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

// The "Tgid:" and "Uid:" lines (real, effective, saved, filesystem) of
// /proc/<pid>/status; none when either is missing or malformed.
[[nodiscard]] std::optional<Status> parseStatus(std::string_view text);

// The "btime" line of /proc/stat: boot time in seconds since 1970.
[[nodiscard]] std::optional<std::int64_t> parseBootTime(std::string_view text);

// The NUL-terminated strings of /proc/<pid>/cmdline, raw; a last string without
// its NUL runs to the end. Empty text gives an empty list.
[[nodiscard]] std::vector<std::string> splitCmdline(std::string_view bytes);

// The inode of a descriptor link "socket:[12345]"; none for any other link.
[[nodiscard]] std::optional<std::uint64_t> socketInode(std::string_view link);

struct TcpListener {
  std::uint64_t inode = 0;
  contain::ContainProc::ListenSocket socket;
  // An IPv6 socket bound to the any-address ("0.0.0.0") or to an IPv4-mapped one
  // (its IPv4 text): what it takes over IPv4 too, unless it is IPv6-only.
  std::optional<std::string> alsoIPv4;

  friend bool operator==(const TcpListener&, const TcpListener&) = default;
};

// The sockets in the LISTEN state of a /proc/<pid>/net/tcp (`ipv6` false) or tcp6
// (`ipv6` true) table, in table order; the header and malformed lines are skipped.
// Addresses are the kernel's hex dump of the address bytes in host word order, so
// this reads tables of the machine it runs on. IPv4 sockets are family 2 with the
// IPv4 flag and their dotted address; IPv6 sockets are family 10 with the IPv6
// flag and "ipv6", whether or not they also take IPv4 (the table does not say,
// so `alsoIPv4` names what they would take).
[[nodiscard]] std::vector<TcpListener> parseTcpListeners(std::string_view table, bool ipv6);

// What one datagram of the kernel's socket-diagnostics dump of IPv6 TCP sockets
// says (netlink messages in host byte order, each an inet_diag_msg with its
// attributes): the inodes of the sockets that take IPv6 alone (IPV6_V6ONLY), and
// whether the dump ended, or failed, with this datagram.
struct DiagChunk {
  std::vector<std::uint64_t> ipv6Only;
  bool done = false;
  bool failed = false;

  friend bool operator==(const DiagChunk&, const DiagChunk&) = default;
};
[[nodiscard]] DiagChunk parseDiagDump(std::span<const std::uint8_t> datagram);

}  // namespace vek::platform::ProcText
