// The /proc texts behind the hardened-code check, as the kernel writes them and
// as a hostile or truncated file might read.
#include "platform/linux/processes/integrity_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace vek::platform::IntegrityText {
namespace {

// An auxiliary vector of (type, value) pairs in host order, as /proc/<pid>/auxv holds it.
std::vector<std::uint8_t> auxv(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
  // Copying each word's raw memory keeps the host's byte order, which is the order secureExecution
  // picks. A pair takes 16 bytes.
  std::vector<std::uint8_t> bytes;
  for (const auto& [type, value] : pairs) {
    for (const std::uint64_t word : {type, value}) {
      std::uint8_t raw[8];
      std::memcpy(raw, &word, sizeof raw);
      bytes.insert(bytes.end(), raw, raw + 8);
    }
  }
  return bytes;
}

TEST(IntegrityText, SecureExecutionFromTheAuxiliaryVector) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::optional<bool> secure;
  };
  // Five pairs make 80 bytes, with AT_SECURE's pair at bytes 32 to 47. The cut at 40 below
  // therefore keeps its type but loses its value, and the parser must stop before that pair
  // instead of reading past the end.
  const auto full = auxv({{33, 0x7fff0000}, {6, 4096}, {auxSecure, 1}, {25, 0x7ffe}, {auxNull, 0}});
  std::vector<Case> cases = {
      {"set-group-id start", full, true},
      {"ordinary start", auxv({{6, 4096}, {auxSecure, 0}, {auxNull, 0}}), false},
      {"no AT_SECURE", auxv({{6, 4096}, {auxNull, 0}}), std::nullopt},
      {"no AT_NULL", auxv({{6, 4096}, {auxSecure, 0}}), std::nullopt},
      {"AT_SECURE after AT_NULL does not count", auxv({{auxNull, 0}, {auxSecure, 1}}), std::nullopt},
      {"cut inside a pair", std::vector<std::uint8_t>(full.begin(), full.begin() + 40), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secureExecution(c.bytes), c.secure);
  }
}

TEST(IntegrityText, TracerAndUserIdsFromTheStatus) {
  // Lines the parser must pass over. Pid and PPid end in the same letters as TracerPid, and their
  // values, 42 and 1, would show up in the result if the wrong line were taken.
  const std::string head = "Name:\tvek-app\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\nPid:\t42\nPPid:\t1\n";
  struct Case {
    std::string name;
    std::string text;
    std::optional<Status> status;
  };
  // The ids 1000, 0, 0, 0 are not all alike, so a real id stored in the wrong place shows. The Gid
  // line, with four numbers of its own, must not be taken for Uid.
  const std::vector<Case> cases = {
      {"untraced", head + "TracerPid:\t0\nUid:\t1000\t1000\t1000\t1000\nGid:\t100\t500\t500\t500\n",
       Status{0, {1000, 1000, 1000, 1000}}},
      {"traced", head + "TracerPid:\t4711\nUid:\t1000\t0\t0\t0\n", Status{4711, {1000, 0, 0, 0}}},
      {"no tracer line", head + "Uid:\t0\t0\t0\t0\n", std::nullopt},
      {"tracer not a number", head + "TracerPid:\tx\nUid:\t0\t0\t0\t0\n", std::nullopt},
      {"three user ids", head + "TracerPid:\t0\nUid:\t0\t0\t0\n", std::nullopt},
      {"no user ids", head + "TracerPid:\t0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseStatus(c.text), c.status);
  }
}

TEST(IntegrityText, MapsLines) {
  struct Case {
    std::string line;
    std::optional<Mapping> mapping;
  };
  // Device numbers are hexadecimal and the inode decimal: 103:0a is major 259 and minor 10, while
  // inode 12 stays twelve. After the empty line, each refused line breaks one rule, such as an end
  // below its start, three permission letters or a device without a colon.
  const std::vector<Case> cases = {
      {"7f023a652000-7f023a7a8000 r-xp 00026000 fe:00 332835                     /usr/lib/x86_64-linux-gnu/libc.so.6",
       Mapping{0x7f023a652000, 0x7f023a7a8000, true, 0xfe, 0, 332835, "/usr/lib/x86_64-linux-gnu/libc.so.6"}},
      {"56009bd18000-56009bd1a000 r--p 00000000 fe:00 247134    /usr/bin/cat",
       Mapping{0x56009bd18000, 0x56009bd1a000, false, 0xfe, 0, 247134, "/usr/bin/cat"}},
      {"7f00-7f10 rw-p 00000000 00:00 0 ", Mapping{0x7f00, 0x7f10, false, 0, 0, 0, ""}},
      {"7f00-7f10 rw-p 00000000 00:00 0", Mapping{0x7f00, 0x7f10, false, 0, 0, 0, ""}},
      {"7ffd-7ffe r-xp 00000000 00:00 0                          [vdso]", Mapping{0x7ffd, 0x7ffe, true, 0, 0, 0, "[vdso]"}},
      {"1000-2000 r-xs 00000000 103:0a 12 /home/u/my lib (1).so (deleted)",
       Mapping{0x1000, 0x2000, true, 0x103, 0x0a, 12, "/home/u/my lib (1).so (deleted)"}},
      {"", std::nullopt},
      {"1000-2000 r-xp 00000000 fe:00", std::nullopt},
      {"2000-1000 r-xp 00000000 fe:00 1 /x", std::nullopt},
      {"1000-2000 rwx 00000000 fe:00 1 /x", std::nullopt},
      {"1000-2000 r-xq 00000000 fe:00 1 /x", std::nullopt},
      {"1000-2000 r-xp 00000000 fe00 1 /x", std::nullopt},
      {"1000-2000 r-xp 00000000 fe:00 -1 /x", std::nullopt},
      {"1000_2000 r-xp 00000000 fe:00 1 /x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseMapping(c.line), c.mapping);
  }
  // The final newline must not count as a further, empty line: parseMapping refuses an empty line,
  // and that would void the map. The space that ends the second line is accepted.
  const auto maps = parseMaps("1000-2000 r-xp 00000000 fe:00 1 /a\n3000-4000 rw-p 00000000 00:00 0 \n");
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->size(), 2U);
  // An empty vector, not none: a caller can tell a map without lines from one that could not be
  // parsed.
  EXPECT_EQ(parseMaps(""), std::vector<Mapping>{});
  EXPECT_EQ(parseMaps("1000-2000 r-xp 00000000 fe:00 1 /a\nnonsense\n"), std::nullopt) << "one bad line spoils all";
}

}  // namespace
}  // namespace vek::platform::IntegrityText
