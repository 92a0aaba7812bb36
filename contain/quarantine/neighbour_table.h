// NeighbourTable: the quarantine's view of the devices around this host at one
// reading of the neighbour table — which hardware address answers at each IPv4
// address, the one address where each hardware address answers now, and which
// hardware addresses claimed each address lately — and NeighbourMemory, which
// keeps those claims between readings. A quarantined device is an attacker too:
// it may answer for another device's address to draw the quarantine onto it, so
// an address that another device claimed lately is never followed onto.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vek::contain {

struct NeighbourTable {
  // Dotted IPv4 → normalised hardware address: every usable entry.
  std::map<std::string, std::string> macOf;
  // Normalised hardware address → the address where it answers now.
  std::map<std::string, std::string> addressOf;
  // Dotted IPv4 → every hardware address seen answering there lately, the
  // current one included.
  std::map<std::string, std::set<std::string>> claimants;

  friend bool operator==(const NeighbourTable&, const NeighbourTable&) = default;
};

namespace VEKQuarantine {

// The table of (address, hardware address) pairs given most recent first: a
// hardware address answers now at the first address it is paired with, and an
// address listed twice keeps its first pair. Claims are only the current pairs.
[[nodiscard]] NeighbourTable neighbourTable(const std::vector<std::pair<std::string, std::string>>& mostRecentFirst);

// The table of a listing without times (address → hardware address): where a
// hardware address answers at several addresses, the one whose text sorts first
// counts.
[[nodiscard]] NeighbourTable neighbourTable(const std::map<std::string, std::string>& listing);

}  // namespace VEKQuarantine

// The claims of the last `window` at most `capacity` addresses (the longest unseen
// go first), so that a device answering at an address another device held lately
// is noticed even once the kernel has forgotten the other.
class NeighbourMemory {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::hours defaultWindow{1};
  static constexpr std::size_t defaultCapacity = 4096;

  explicit NeighbourMemory(Clock::duration window = defaultWindow, std::size_t capacity = defaultCapacity)
      : window_(window), capacity_(capacity) {}

  // Remembers the table's current pairs as seen at `now`, forgets what is older
  // than the window, and gives the table with every remembered claim added.
  [[nodiscard]] NeighbourTable observe(NeighbourTable table, Clock::time_point now);

 private:
  Clock::duration window_;
  std::size_t capacity_;
  // address → hardware address → last seen
  std::map<std::string, std::map<std::string, Clock::time_point>> seen_;
};

}  // namespace vek::contain
