/*
 * Checks the /proc parsers against literal text, so no running process or particular kernel state
 * is needed. Most tests are tables that pair an input with the exact result or with none, and a
 * trace names the failing input. The socket table test instead feeds whole tables and compares the
 * full list, which also pins the row order and shows that a bad row does not stop the ones after
 * it.
 */
#include "platform/linux/processes/proc_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace vek::platform {
namespace {

using ProcText::Stat;
using Socket = contain::ContainProc::ListenSocket;

// Fields 3 to 21 of a stat line, then the start time, then the rest.
std::string statLine(const std::string& pidAndName, const std::string& flags, const std::string& start) {
  // The parser counts words after the name: "S" is word 0, 77 is word 1 (the parent), `flags`
  // lands on word 6 and `start` on word 19. Adding or removing a number here shifts those and
  // breaks the cases below.
  return pidAndName + " S 77 100 100 0 -1 " + flags + " 30 0 0 0 5 3 0 0 20 0 1 0 " + start +
         " 63422464 3789 18446744073709551615 1 1 0 0 0 0 0 4096 1256 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(ProcText, StatLines) {
  struct Case {
    std::string line;
    std::optional<Stat> stat;
  };
  // The names hold parentheses, spaces and a newline because a process can choose such a name: in
  // "42 () 1 2 3)" the name runs from the first " (" to the last ")", giving ") 1 2 3". The
  // largest 64-bit start time must pass, while 4294967296 is one more than 32-bit flags can hold.
  // The line that is cut short has 19 words after the name, one too few.
  const std::vector<Case> cases = {
      {statLine("42 (server)", "4194560", "148466"),
       Stat{.pid = 42, .comm = "server", .ppid = 77, .flags = 4194560, .startTicks = 148466}},
      {statLine("42 (x) (y z)", "0", "1"), Stat{.pid = 42, .comm = "x) (y z", .ppid = 77, .flags = 0, .startTicks = 1}},
      {statLine("42 () 1 2 3)", "0", "1"), Stat{.pid = 42, .comm = ") 1 2 3", .ppid = 77, .flags = 0, .startTicks = 1}},
      {statLine("42 ()", "0", "1"), Stat{.pid = 42, .comm = "", .ppid = 77, .flags = 0, .startTicks = 1}},
      {statLine("2 (kthreadd)", "2129984", "0"),
       Stat{.pid = 2, .comm = "kthreadd", .ppid = 77, .flags = 2129984, .startTicks = 0}},
      {statLine("42 (a\nb)", "0", "18446744073709551615"),
       Stat{.pid = 42, .comm = "a\nb", .ppid = 77, .flags = 0, .startTicks = 18446744073709551615ULL}},
      {"42 (server) S 77 100 100 0 -1 0 30 0 0 0 5 3 0 0 20 0 1 0", std::nullopt},  // cut before the start time
      {statLine("42 server", "0", "1"), std::nullopt},
      {statLine("x (server)", "0", "1"), std::nullopt},
      {statLine("42 (server)", "-1", "1"), std::nullopt},
      {statLine("42 (server)", "0", "1x"), std::nullopt},
      {statLine("42 (server)", "4294967296", "1"), std::nullopt},
      {"", std::nullopt},
      {"42 (", std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString escapes newlines and other unprintable characters, so a failing input stays
    // readable in the trace.
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(ProcText::parseStat(c.line), c.stat);
  }
}

TEST(ProcText, StatusIds) {
  const std::string name = "Name:\tserver\nUmask:\t0022\nState:\tS (sleeping)\n";
  // The four user ids differ, so a mix-up of real, effective and saved would show. The two lines
  // may come in either order, and a process named "Uid:" must not be taken for the key, which
  // counts only at the start of a line. A negative id is refused rather than wrapped to a large
  // unsigned one.
  const std::vector<std::pair<std::string, std::optional<ProcText::Status>>> cases = {
      {name + "Tgid:\t42\nNgid:\t0\nPid:\t42\nPPid:\t1\nUid:\t501\t502\t503\t504\nGid:\t20\t20\t20\t20\n",
       ProcText::Status{.tgid = 42, .ruid = 501, .euid = 502, .suid = 503}},
      {"Uid:\t1\t2\t3\t4\nTgid:\t7\n", ProcText::Status{.tgid = 7, .ruid = 1, .euid = 2, .suid = 3}},
      {"Name:\tUid:\t9\t9\t9\nTgid:\t7\nUid:\t1\t2\t3\t4\n",
       ProcText::Status{.tgid = 7, .ruid = 1, .euid = 2, .suid = 3}},
      {name + "Tgid:\t42\n", std::nullopt},
      {name + "Uid:\t1\t2\t3\t4\n", std::nullopt},
      {"Tgid:\t42\nUid:\t1\t2\n", std::nullopt},
      {"Tgid:\t42\nUid:\t1\tx\t3\t4\n", std::nullopt},
      {"Tgid:\t42\nUid:\t1\t-2\t3\t4\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, status] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(ProcText::parseStatus(text), status);
  }
}

TEST(ProcText, BootTime) {
  // The line counts wherever it stands and without a final newline. A key with no value, or a
  // longer word that merely begins with "btime", gives none.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"cpu  1 2 3\ncpu0 1 2 3\nintr 5\nctxt 9\nbtime 1797405932\nprocesses 10\n", 1797405932},
      {"btime 5", 5},
      {"cpu 1\nprocesses 10\n", std::nullopt},
      {"btime x\n", std::nullopt},
      {"btime\n", std::nullopt},
      {"btimes 5\n", std::nullopt},
  };
  for (const auto& [text, boot] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(ProcText::parseBootTime(text), boot);
  }
}

TEST(ProcText, CommandLines) {
  using Strings = std::vector<std::string>;
  // Inputs with a NUL give their length, since a string built from a bare literal would stop at
  // the first NUL. Spaces never split: only NULs do, and an empty argument between two NULs is
  // kept.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"", {}},
      {std::string("a\0", 2), {"a"}},
      {std::string("a\0b c\0", 6), {"a", "b c"}},
      {std::string("a\0\0", 3), {"a", ""}},
      {std::string("\0", 1), {""}},
      {std::string("a\0b", 3), {"a", "b"}},  // a rewritten command line may lack its last NUL
      {"one string with spaces", {"one string with spaces"}},
  };
  for (const auto& [bytes, strings] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(ProcText::splitCmdline(bytes), strings);
  }
}

TEST(ProcText, SocketInodes) {
  // "socket:[]" has the right prefix and ending but no digits, so it is the number parsing that
  // refuses it. The largest 64-bit inode must come through unchanged.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"socket:[163]", 163},
      {"socket:[18446744073709551615]", 18446744073709551615ULL},
      {"socket:[]", std::nullopt},
      {"socket:[12", std::nullopt},
      {"socket:[1x]", std::nullopt},
      {"pipe:[163]", std::nullopt},
      {"anon_inode:[eventpoll]", std::nullopt},
      {"/dev/null", std::nullopt},
  };
  for (const auto& [link, inode] : cases) {
    SCOPED_TRACE(link);
    EXPECT_EQ(ProcText::socketInode(link), inode);
  }
}

TEST(ProcText, TcpTablesKeepListenersOnly) {
  // The addresses below are written as a little-endian kernel prints them; on a big-endian host
  // the same digits would mean other addresses, so the build stops there.
  static_assert(std::endian::native == std::endian::little, "these rows are a little-endian kernel's");
  // Rows 0, 1 and 3 are good listeners, with port FFFF as the upper limit. Each other row has one
  // reason to be skipped: 2 is in state 01, 4 ends after its state, 5 has a seven-digit address, 6
  // a five-digit port and 7 an inode that is not a number.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 163 1 0 100 0 0 10 "
      "0\n"
      "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 200 1 0 100 0 0 10 "
      "0\n"
      "   2: 0201A8C0:0016 0301A8C0:C350 01 00000000:00000000 00:00000000 00000000     0        0 300 1 0 20 4 30 10 "
      "-1\n"
      "   3: 0201A8C0:FFFF 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 400 1 0 100 0 0 10 "
      "0\n"
      "   4: 0201A8C0:0050 00000000:0000 0A\n"
      "   5: 0201A8C:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 500 1 0 100 0 0 10 0\n"
      "   6: 0201A8C0:10000 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 600 1 0 100 0 0 10 "
      "0\n"
      "   7: 0201A8C0:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 x 1 0 100 0 0 10 0\n";
  // The family and flag are written as numbers so that the reported values themselves are pinned.
  // The omitted last member means alsoIPv4 must be empty for IPv4 sockets.
  EXPECT_EQ(ProcText::parseTcpListeners(tcp, false),
            (std::vector<ProcText::TcpListener>{
                {163, Socket{.family = 2, .vflag = 0x1, .localAddr = "0.0.0.0", .port = 2024}},
                {200, Socket{.family = 2, .vflag = 0x1, .localAddr = "127.0.0.1", .port = 8080}},
                {400, Socket{.family = 2, .vflag = 0x1, .localAddr = "192.168.1.2", .port = 65535}},
            }));

  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 700 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 800 1 0 100 0 0 10 0\n"
      "   2: 00000000000000000000000001000000:0017 00000000000000000000000000000000:0000 06 00000000:00000000 "
      "00:00000000 00000000     0        0 900 1 0 100 0 0 10 0\n"
      "   3: 0000000000000000000000000100000G:0018 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 1000 1 0 100 0 0 10 0\n"
      "   4: 0100007F:0019 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1100 1 0 100 0 0 10 "
      "0\n";
  EXPECT_EQ(ProcText::parseTcpListeners(tcp6, true),
            (std::vector<ProcText::TcpListener>{
                {700, Socket{.family = 10, .vflag = 0x2, .localAddr = "ipv6", .port = 8080}, "0.0.0.0"},
                {800, Socket{.family = 10, .vflag = 0x2, .localAddr = "ipv6", .port = 22}, "127.0.0.1"},
            }))
      << "an IPv6 socket on the any-address or an IPv4-mapped one names what it takes over IPv4 too; IPv4 rows "
         "are not read as IPv6";
  // An empty table is no error: it gives an empty list.
  EXPECT_EQ(ProcText::parseTcpListeners("", false), std::vector<ProcText::TcpListener>{});
}

}  // namespace
}  // namespace vek::platform
