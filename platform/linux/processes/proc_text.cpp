/*
 * Turns text and bytes that a caller has already read into plain values, and keeps no state
 * between calls. The parsers of stat, status, boot time and socket links give a full result or
 * none, so a caller never sees a half-filled struct. The socket table parser instead drops a bad
 * row and goes on with the next. The netlink parser walks messages, then the attributes inside
 * each, and keeps the inodes it has gathered even when it reports failure. Listeners, links and
 * netlink records each carry a socket's inode, the one value their results have in common.
 */
#include "platform/linux/processes/proc_text.h"

#include "base/byte_cursor.h"
#include "platform/linux/processes/proc_scan.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace vek::platform::ProcText {

namespace {

using contain::ContainProc;
using ProcScan::forEachLine;
using ProcScan::keyedLine;
using ProcScan::number;
using ProcScan::words;

}  // namespace

std::optional<Stat> parseStat(std::string_view line) {
  const std::size_t open = line.find(" (");
  const std::size_t close = line.rfind(')');
  // The last test also keeps the length below from wrapping when the only ")" stands before the
  // name. "42 ()" has open 2 and close 4, which just passes and gives an empty name.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  Stat stat;
  const auto pid = number<std::int32_t>(line.substr(0, open));
  if (!pid) return std::nullopt;
  stat.pid = *pid;
  stat.comm = std::string(line.substr(open + 2, close - open - 2));
  // After the name: field 3 (state) is word 0, so field n is word n - 3.
  const auto fields = words(line.substr(close + 1));
  constexpr std::size_t ppidWord = 4 - 3;
  constexpr std::size_t flagsWord = 9 - 3;
  constexpr std::size_t startWord = 22 - 3;
  // The start time is the furthest word used, so this one check covers the other two indexes: at
  // least 20 words must follow the name.
  if (fields.size() <= startWord) return std::nullopt;
  const auto ppid = number<std::int32_t>(fields[ppidWord]);
  const auto flags = number<std::uint32_t>(fields[flagsWord]);
  const auto start = number<std::uint64_t>(fields[startWord]);
  if (!ppid || !flags || !start) return std::nullopt;
  stat.ppid = *ppid;
  stat.flags = *flags;
  stat.startTicks = *start;
  return stat;
}

std::optional<Status> parseStatus(std::string_view text) {
  const auto tgid = keyedLine(text, "Tgid:");
  const auto uids = keyedLine(text, "Uid:");
  // Three user ids are enough, since the fourth, the filesystem id, is not used. The tests run
  // left to right, so neither optional is dereferenced while empty.
  if (!tgid || tgid->size() != 1 || !uids || uids->size() < 3) return std::nullopt;
  const auto group = number<std::int32_t>((*tgid)[0]);
  const auto real = number<std::uint32_t>((*uids)[0]);
  const auto effective = number<std::uint32_t>((*uids)[1]);
  const auto saved = number<std::uint32_t>((*uids)[2]);
  if (!group || !real || !effective || !saved) return std::nullopt;
  return Status{.tgid = *group, .ruid = *real, .euid = *effective, .suid = *saved};
}

std::optional<std::int64_t> parseBootTime(std::string_view text) {
  // The space belongs to the key: without it a line such as "btimes 5" could pass for the boot
  // time.
  const auto value = keyedLine(text, "btime ");
  if (!value || value->size() != 1) return std::nullopt;
  return number<std::int64_t>((*value)[0]);
}

std::vector<std::string> splitCmdline(std::string_view bytes) {
  std::vector<std::string> strings;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\0', at);
    strings.emplace_back(bytes.substr(at, end == std::string_view::npos ? bytes.npos : end - at));
    // Needed to end the loop: npos + 1 wraps to 0, which would start again at the first string.
    if (end == std::string_view::npos) break;
    // Steps over the NUL. After "a\0" this equals the size, so the closing NUL adds no empty
    // string, while "a\0\0" does give a second, empty one.
    at = end + 1;
  }
  return strings;
}

std::optional<std::uint64_t> socketInode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  // The prefix ends in "[" and the link in "]", so the link has at least 9 characters and the
  // length cannot wrap. "socket:[163]" has 12, leaving 12 - 8 - 1 = 3 digits.
  return number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

std::vector<TcpListener> parseTcpListeners(std::string_view table, bool ipv6) {
  constexpr std::string_view listenState = "0A";
  constexpr std::size_t localWord = 1;
  constexpr std::size_t stateWord = 3;
  constexpr std::size_t inodeWord = 9;
  const std::size_t addressDigits = ipv6 ? 32 : 8;
  std::vector<TcpListener> listeners;
  // The callback returns false for kept and skipped rows alike, which lets the scan go on to the
  // next line.
  forEachLine(table, [&](std::string_view line) {
    const auto fields = words(line);
    // The header falls out here because its first word, "sl", has no colon. The size is tested
    // first, as the later indexes rely on it.
    if (fields.size() <= inodeWord || !fields[0].ends_with(':') || fields[stateWord] != listenState) return false;
    const std::string_view local = fields[localWord];
    // The 5 is the colon and four port digits, so an IPv6 address must be exactly 37 characters
    // long. This also turns away IPv4 rows in an IPv6 table, and makes the fixed offsets below
    // valid.
    if (local.size() != addressDigits + 5 || local[addressDigits] != ':') return false;
    const auto port = number<std::uint16_t>(local.substr(addressDigits + 1), 16);
    const auto inode = number<std::uint64_t>(fields[inodeWord]);
    if (!port || !inode) return false;
    TcpListener listener{.inode = *inode};
    listener.socket.port = *port;
    if (ipv6) {
      std::array<std::uint32_t, 4> words{};
      for (std::size_t word = 0; word < 4; ++word) {
        const auto value = number<std::uint32_t>(local.substr(word * 8, 8), 16);
        if (!value) return false;
        words[word] = *value;
      }
      // Each word is four address bytes as one host-order word, as for IPv4.
      std::array<std::uint8_t, 16> bytes{};
      // Copying the words in memory order undoes the kernel's printing: on a little-endian host
      // 0100007F becomes the bytes 7F 00 00 01, that is 127.0.0.1.
      std::memcpy(bytes.data(), words.data(), bytes.size());
      constexpr std::array<std::uint8_t, 12> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      // Only the any-address and mapped addresses set alsoIPv4; for another address, such as ::1,
      // it stays empty.
      if (std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; })) {
        listener.alsoIPv4 = "0.0.0.0";
      } else if (std::equal(mappedPrefix.begin(), mappedPrefix.end(), bytes.begin())) {
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text) != nullptr) listener.alsoIPv4 = std::string(text);
      }
      listener.socket.family = AF_INET6;
      listener.socket.vflag = ContainProc::ListenSocket::vflagIPv6;
      listener.socket.localAddr = std::string(ContainProc::ListenSocket::notIPv4);
    } else {
      const auto word = number<std::uint32_t>(local.substr(0, 8), 16);
      if (!word) return false;
      // The kernel printed the address's bytes as one host-order word.
      in_addr address{};
      std::memcpy(&address, &*word, sizeof address);
      char text[INET_ADDRSTRLEN] = {};
      listener.socket.family = AF_INET;
      listener.socket.vflag = ContainProc::ListenSocket::vflagIPv4;
      // A listener whose address cannot be formatted is still reported, with a marker in place of
      // the address, so its port and inode are not lost.
      listener.socket.localAddr = ::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr
                                      ? std::string(text)
                                      : std::string(ContainProc::ListenSocket::unformattable);
    }
    listeners.push_back(std::move(listener));
    return false;
  });
  return listeners;
}

namespace {

// Netlink speaks the host's byte order.
std::uint16_t hostU16(const base::ByteCursor& bytes, std::size_t at) {
  return std::endian::native == std::endian::little ? bytes.le16(at) : bytes.be16(at);
}
std::uint32_t hostU32(const base::ByteCursor& bytes, std::size_t at) {
  return std::endian::native == std::endian::little ? bytes.le32(at) : bytes.be32(at);
}
// Rounds up to a multiple of 4, the netlink padding: 5 becomes 8, and 8 stays 8. Lengths in the
// headers leave this padding out.
constexpr std::size_t aligned(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace

DiagChunk parseDiagDump(std::span<const std::uint8_t> datagram) {
  constexpr std::size_t headerBytes = sizeof(nlmsghdr);
  constexpr std::size_t inodeAt = offsetof(inet_diag_msg, idiag_inode);
  constexpr std::size_t recordBytes = sizeof(inet_diag_msg);
  const base::ByteCursor bytes(datagram);
  DiagChunk chunk;
  std::size_t at = 0;
  // A chunk that leaves this loop with neither done nor failed set means the dump goes on in a
  // later datagram.
  while (bytes.fits(at, headerBytes)) {
    const std::uint32_t length = hostU32(bytes, at);
    const std::uint16_t type = hostU16(bytes, at + 4);
    // A length below the header's own size must stop the walk: with 0, the position would never
    // advance.
    if (length < headerBytes || !bytes.fits(at, length)) {
      chunk.failed = true;
      return chunk;
    }
    if (type == NLMSG_DONE) {
      chunk.done = true;
      return chunk;
    }
    if (type == NLMSG_ERROR) {
      chunk.failed = true;
      return chunk;
    }
    if (type == SOCK_DIAG_BY_FAMILY && length >= headerBytes + recordBytes) {
      const std::size_t record = at + headerBytes;
      const std::uint32_t inode = hostU32(bytes, record + inodeAt);
      std::size_t attribute = record + aligned(recordBytes);
      const std::size_t end = at + length;
      while (attribute + 4 <= end) {
        const std::uint16_t attributeLength = hostU16(bytes, attribute);
        // A malformed attribute ends the walk of this record only; the outer loop still moves on
        // by the message's length.
        if (attributeLength < 4 || attribute + attributeLength > end) break;
        // Four bytes of attribute header and one of value make 5, so the value is read only when
        // the attribute holds it. Zero means the socket is not limited to IPv6.
        if (hostU16(bytes, attribute + 2) == INET_DIAG_SKV6ONLY && attributeLength >= 5 && bytes.u8(attribute + 4) != 0) {
          chunk.ipv6Only.push_back(inode);
        }
        attribute += aligned(attributeLength);
      }
    }
    at += aligned(length);
  }
  return chunk;
}

}  // namespace vek::platform::ProcText
