#include "ear/flows/flow_table.h"

#include <algorithm>
#include <array>

namespace vek::ear {

namespace {

using KeyOrder = std::array<std::uint64_t, 9>;

// Every IPv4 address before every IPv6 address; numeric within a family.
std::array<std::uint64_t, 3> ipOrder(const IPAddress& address) {
  if (const auto* v4 = std::get_if<std::uint32_t>(&address.value)) return {4, 0, *v4};
  const auto& v6 = std::get<IPv6Address>(address.value);
  return {6, v6.hi, v6.lo};
}

KeyOrder flowKeyOrder(const FlowKey& key) {
  const auto src = ipOrder(key.srcIP);
  const auto dst = ipOrder(key.dstIP);
  return {src[0], src[1], src[2], dst[0], dst[1], dst[2], key.proto, key.srcPort, key.dstPort};
}

// The eviction and listing order: lastSeen ascending, then the key order.
bool comesBefore(const FlowKey& aKey, const FlowStats& a, const FlowKey& bKey, const FlowStats& b) {
  if (a.lastSeen != b.lastSeen) return a.lastSeen < b.lastSeen;
  return flowKeyOrder(aKey) < flowKeyOrder(bKey);
}

}  // namespace

FlowTable::FlowTable(std::int64_t maxFlows) : maxFlows_(std::max<std::int64_t>(maxFlows, 1)) {}

std::optional<FlowStats> FlowTable::operator[](const FlowKey& key) const {
  const auto found = flows_.find(key);
  if (found == flows_.end()) return std::nullopt;
  return found->second;
}

std::optional<FlowUpdate> FlowTable::observe(const DecodedFrame& frame, std::int64_t wireBytes, FlowTime at) {
  const auto key = FlowKey::of(frame);
  if (!key) return std::nullopt;
  bool connectionRequest = false;
  if (frame.transport) {
    if (const auto* tcp = std::get_if<TCPHeader>(&*frame.transport)) connectionRequest = tcp->syn() && !tcp->ackFlag();
  }
  return observe(*key, wireBytes, at, connectionRequest);
}

FlowUpdate FlowTable::observe(const FlowKey& key, std::int64_t wireBytes, FlowTime at, bool synInitiation) {
  const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(wireBytes, 0));
  if (const auto found = flows_.find(key); found != flows_.end()) {
    FlowStats& stats = found->second;
    ++stats.packets;
    stats.bytes += bytes;
    stats.firstSeen = std::min(stats.firstSeen, at);
    stats.lastSeen = std::max(stats.lastSeen, at);
    stats.synSeen = stats.synSeen || synInitiation;
    return {key, false};
  }
  if (static_cast<std::int64_t>(flows_.size()) >= maxFlows_) evictOldest();
  flows_.emplace(key, FlowStats{.packets = 1, .bytes = bytes, .firstSeen = at, .lastSeen = at, .synSeen = synInitiation});
  return {key, true};
}

void FlowTable::evictOldest() {
  if (flows_.empty()) return;
  auto victim = flows_.begin();
  for (auto it = std::next(victim); it != flows_.end(); ++it) {
    if (comesBefore(it->first, it->second, victim->first, victim->second)) victim = it;
  }
  flows_.erase(victim);
  ++evictions_;
}

std::int64_t FlowTable::expire(double idle, FlowTime now) {
  const auto removed = std::erase_if(flows_, [&](const auto& flow) {
    const double age = std::chrono::duration<double>(now - flow.second.lastSeen).count();
    return !(idle >= age);
  });
  return static_cast<std::int64_t>(removed);
}

std::vector<FlowEntry> FlowTable::sortedFlows() const {
  std::vector<FlowEntry> entries;
  entries.reserve(flows_.size());
  for (const auto& [key, stats] : flows_) entries.push_back({key, stats});
  std::stable_sort(entries.begin(), entries.end(), [](const FlowEntry& a, const FlowEntry& b) {
    return comesBefore(a.key, a.stats, b.key, b.stats);
  });
  return entries;
}

}  // namespace vek::ear
