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

}  // namespace

// The index grows with the flows rather than being made for the most at once: a
// few flows in an index made for many would lie a cache line apart each.
FlowTable::FlowTable(std::int64_t maxFlows) : maxFlows_(std::max<std::int64_t>(maxFlows, 1)) {}

// Inlined: a known flow's whole cost is this probe, and a call returning an optional
// through memory adds a fifth to it.
[[gnu::always_inline]] inline std::optional<std::size_t> FlowTable::slotOf(const FlowKey& key,
                                                                           std::uint64_t hash) const {
  return slots_.find(hash, [&](base::FlatHashIndex::Position slot) { return flows_[slot].key == key; });
}

std::optional<FlowStats> FlowTable::operator[](const FlowKey& key) const {
  const auto found = slotOf(key, FlowKeyHash{}(key));
  if (!found) return std::nullopt;
  return flows_[*found].stats;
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
  const std::uint64_t hash = FlowKeyHash{}(key);
  if (const auto found = slotOf(key, hash)) {
    FlowStats& stats = flows_[*found].stats;
    ++stats.packets;
    stats.bytes += bytes;
    stats.firstSeen = std::min(stats.firstSeen, at);
    stats.lastSeen = std::max(stats.lastSeen, at);
    stats.synSeen = stats.synSeen || synInitiation;
    lastSeen_[*found] = stats.lastSeen;
    return {key, false};
  }
  if (static_cast<std::int64_t>(flows_.size()) >= maxFlows_) evictOldest();
  // A slot number fits the index's positions: 2^32 flows would need hundreds of
  // gigabytes of entries first.
  slots_.insert(hash, static_cast<base::FlatHashIndex::Position>(flows_.size()), hashOfSlot());
  flows_.push_back({key, {.packets = 1, .bytes = bytes, .firstSeen = at, .lastSeen = at, .synSeen = synInitiation}});
  lastSeen_.push_back(at);
  return {key, true};
}

void FlowTable::remove(std::size_t slot) {
  using Position = base::FlatHashIndex::Position;
  slots_.erase(FlowKeyHash{}(flows_[slot].key), static_cast<Position>(slot), hashOfSlot());
  const std::size_t last = flows_.size() - 1;
  if (slot != last) {
    slots_.move(FlowKeyHash{}(flows_[last].key), static_cast<Position>(last), static_cast<Position>(slot));
    flows_[slot] = std::move(flows_[last]);
    lastSeen_[slot] = lastSeen_[last];
  }
  flows_.pop_back();
  lastSeen_.pop_back();
}

void FlowTable::evictOldest() {
  if (flows_.empty()) return;
  const FlowTime oldest = *std::min_element(lastSeen_.begin(), lastSeen_.end());
  // Among the flows idle equally long, the smallest key goes.
  std::optional<std::size_t> victim;
  for (std::size_t slot = 0; slot < lastSeen_.size(); ++slot) {
    if (lastSeen_[slot] != oldest) continue;
    if (!victim || flowKeyOrder(flows_[slot].key) < flowKeyOrder(flows_[*victim].key)) victim = slot;
  }
  remove(*victim);
  ++evictions_;
}

std::int64_t FlowTable::expire(double idle, FlowTime now) {
  std::int64_t removed = 0;
  // Runs downwards because `remove` fills the hole with the last entry, which has then already
  // been checked and kept; an upward pass would skip it.
  for (std::size_t slot = flows_.size(); slot > 0; --slot) {
    const double age = std::chrono::duration<double>(now - lastSeen_[slot - 1]).count();
    if (idle >= age) continue;
    remove(slot - 1);
    ++removed;
  }
  return removed;
}

std::vector<FlowEntry> FlowTable::sortedFlows() const {
  std::vector<FlowEntry> entries(flows_.begin(), flows_.end());
  std::stable_sort(entries.begin(), entries.end(), [](const FlowEntry& a, const FlowEntry& b) {
    if (a.stats.lastSeen != b.stats.lastSeen) return a.stats.lastSeen < b.stats.lastSeen;
    return flowKeyOrder(a.key) < flowKeyOrder(b.key);
  });
  return entries;
}

}  // namespace vek::ear
