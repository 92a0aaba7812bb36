// KernelNeighbours: the kernel's IPv4 neighbour table as the quarantine reads it,
// through rtnetlink (RTM_GETNEIGH), with each entry's state and the time since the
// kernel last confirmed it. A device that moved leaves a stale entry for its old
// address behind; what counts is where each hardware address was confirmed most
// recently, so the entries come ordered that way.
//
// The parsing and ordering are pure functions over the kernel's bytes and entries,
// tested without the system; the reader around them is thin.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vek::platform::KernelNeighbours {

struct Neighbour {
  std::string ip;                  // dotted IPv4
  std::uint64_t mac = 0;           // first wire byte highest
  std::uint16_t state = 0;         // NUD_* bits
  std::uint32_t confirmedAgo = 0;  // clock ticks since the kernel last confirmed it

  friend bool operator==(const Neighbour&, const Neighbour&) = default;
};

// The entries of one datagram of an RTM_GETNEIGH dump: RTM_NEWNEIGH messages of
// family AF_INET with a 4-byte destination and a 6-byte link-layer address, in
// order. `done` is set by an NLMSG_DONE message; an NLMSG_ERROR message or a
// message that runs past the data gives none (the dump cannot be trusted).
[[nodiscard]] std::optional<std::vector<Neighbour>> parse(std::span<const std::uint8_t> datagram, bool& done);

// The usable entries, most recently confirmed first: reachable, delay, probe and
// permanent entries before stale ones, each group by the time since confirmation,
// then by address text. Incomplete, failed, no-ARP and all-zero entries are left
// out. Pairs of dotted address and hardware address.
[[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> mostRecentFirst(std::vector<Neighbour> entries);

// mostRecentFirst over the table of the calling thread's network namespace, at most
// `limit` entries read; empty when it cannot be read.
[[nodiscard]] std::vector<std::pair<std::string, std::uint64_t>> read(std::size_t limit = 65536);

}  // namespace vek::platform::KernelNeighbours
