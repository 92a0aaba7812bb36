// LinuxProc: the process facts of the termination logic, read from Linux's /proc.
//
// Each reader opens /proc/<pid> once and reads every file it needs through that
// directory, so the facts of one reading come from one process even if the pid is
// reused meanwhile (the old directory then reads nothing). How each fact is made:
// - identity: the ids from the "Uid:" line of status (real, effective, saved); the
//   start time from field 22 of stat (clock ticks since boot) plus the boot time
//   of /proc/stat, so it has the tick's resolution (10 ms at 100 Hz), stays the
//   same on every reading, and moves only when the wall clock is stepped; flag 0x1
//   for kernel threads (PF_KTHREAD in the stat flags, which the kernel itself
//   uses, where "no executable, parent 2" would miss kthreadd and catch zombies);
//   the name from stat, cut at 16 bytes. A thread id that is not its process's id
//   (status "Tgid:" differs) is not a process: none.
// - path: the exe link, exactly as the kernel gives it. An executable that was
//   deleted or replaced reads "<path> (deleted)": it is no longer at that path, so
//   it compares unequal to the path seen before, and the location rules still see
//   the original prefix.
// - argv: cmdline split at NULs; a process with an empty one (a kernel thread, a
//   zombie) has an empty list, and more than 4095 strings count as unreadable.
// - listenSockets: the socket inodes among fd/*, in descriptor order, looked up in
//   the LISTEN rows of net/tcp and net/tcp6 of the reader's own network namespace
//   (a process listening in another is not listening here). An IPv6 socket on the
//   any-address or an IPv4-mapped one that is not IPv6-only (the kernel's socket
//   diagnostics say) takes IPv4 too: the IPv4 flag, and its IPv4 address.
// - path: for a program started through the dynamic loader ("ld-linux... prog"),
//   the program the loader loaded (see programPath).
// - bootSec: "btime" of /proc/stat. homeDirectory: getpwuid_r.
// Every text is repaired to valid UTF-8.
#pragma once

#include "contain/terminate/contain_proc.h"

namespace vek::platform {

class LinuxProc final : public contain::ContainProc {
 public:
  // Argument vectors longer than this are treated as unreadable.
  static constexpr std::size_t maxArguments = 4095;

  [[nodiscard]] std::optional<contain::ContainProcIdentity> identity(std::int32_t pid) const override;
  [[nodiscard]] std::optional<std::string> path(std::int32_t pid) const override;
  [[nodiscard]] std::optional<std::vector<std::string>> argv(std::int32_t pid) const override;
  [[nodiscard]] std::optional<std::vector<ListenSocket>> listenSockets(std::int32_t pid) const override;
  [[nodiscard]] std::int64_t bootSec() const override;
  [[nodiscard]] std::optional<std::string> homeDirectory(std::uint32_t uid) const override;
};

}  // namespace vek::platform
