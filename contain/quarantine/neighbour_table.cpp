/*
 * Turns readings of address pairs into a table and widens it with claims from earlier readings.
 * observe stamps the current pairs, prunes by age, trims to capacity and merges the rest back, in
 * that order. Only seen_ lasts between calls.
 */
#include "contain/quarantine/neighbour_table.h"

#include <algorithm>

namespace vek::contain {

namespace VEKQuarantine {

NeighbourTable neighbourTable(const std::vector<std::pair<std::string, std::string>>& mostRecentFirst) {
  NeighbourTable table;
  for (const auto& [ip, mac] : mostRecentFirst) {
    // A repeated address is skipped whole, so this pair adds neither an addressOf entry nor a
    // claim.
    if (!table.macOf.emplace(ip, mac).second) continue;
    table.addressOf.emplace(mac, ip);
    table.claimants[ip].insert(mac);
  }
  return table;
}

NeighbourTable neighbourTable(const std::map<std::string, std::string>& listing) {
  return neighbourTable(std::vector<std::pair<std::string, std::string>>(listing.begin(), listing.end()));
}

}  // namespace VEKQuarantine

NeighbourTable NeighbourMemory::observe(NeighbourTable table, Clock::time_point now) {
  for (const auto& [ip, mac] : table.macOf) seen_[ip][mac] = now;
  for (auto address = seen_.begin(); address != seen_.end();) {
    std::erase_if(address->second, [&](const auto& claim) { return now - claim.second > window_; });
    address = address->second.empty() ? seen_.erase(address) : std::next(address);
  }
  if (seen_.size() > capacity_) {
    std::vector<std::pair<Clock::time_point, std::string>> byLastSeen;
    byLastSeen.reserve(seen_.size());
    for (const auto& [ip, claims] : seen_) {
      Clock::time_point latest = Clock::time_point::min();
      for (const auto& [mac, at] : claims) latest = std::max(latest, at);
      byLastSeen.emplace_back(latest, ip);
    }
    const auto excess = static_cast<std::ptrdiff_t>(seen_.size() - capacity_);
    // With 5 addresses and room for 3, excess is 2 and index 1 is settled, which leaves the two
    // longest unseen in front; the check above keeps excess at least 1.
    std::nth_element(byLastSeen.begin(), byLastSeen.begin() + excess - 1, byLastSeen.end());
    for (auto oldest = byLastSeen.begin(); oldest != byLastSeen.begin() + excess; ++oldest) seen_.erase(oldest->second);
  }
  for (const auto& [ip, claims] : seen_) {
    for (const auto& [mac, at] : claims) table.claimants[ip].insert(mac);
  }
  return table;
}

}  // namespace vek::contain
