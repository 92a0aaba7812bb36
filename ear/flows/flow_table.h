// FlowTable: packet and byte counts per unidirectional IP flow, bounded.
//
// A value type with no clock, no work of its own and no locking: its owner feeds it
// one decoded frame at a time with the frame's wire length and capture time, and
// serialises every call. When the table is full, a new flow pushes out the flow idle
// longest (equal last-seen times: the smaller key in the fixed key order); a known
// flow never causes an eviction. `expire` drops flows idle past a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/flat_hash_index.h"
#include "ear/decode/decoded_frame.h"
#include "ear/flows/flow_key.h"

namespace vek::ear {

using FlowTime = std::chrono::system_clock::time_point;

struct FlowStats {
  std::uint64_t packets = 0;  // wraps modulo 2^64
  std::uint64_t bytes = 0;    // sum of wire lengths, wraps modulo 2^64
  FlowTime firstSeen;
  FlowTime lastSeen;
  bool synSeen = false;  // a packet of the flow was a TCP connection request (SYN without ACK)

  friend bool operator==(const FlowStats&, const FlowStats&) = default;
};

struct FlowUpdate {
  FlowKey key;
  bool isNew = false;

  friend bool operator==(const FlowUpdate&, const FlowUpdate&) = default;
};

struct FlowEntry {
  FlowKey key;
  FlowStats stats;

  friend bool operator==(const FlowEntry&, const FlowEntry&) = default;
};

class FlowTable {
 public:
  static constexpr std::int64_t defaultMaxFlows = 65536;

  // A maxFlows below 1 holds one flow.
  explicit FlowTable(std::int64_t maxFlows = defaultMaxFlows);

  std::int64_t maxFlows() const { return maxFlows_; }
  std::size_t count() const { return flows_.size(); }
  // Every flow, in no particular order; look one up with the subscript.
  std::span<const FlowEntry> flows() const { return flows_; }
  std::uint64_t evictions() const { return evictions_; }

  std::optional<FlowStats> operator[](const FlowKey& key) const;

  // Counts one frame; none (and no change) when the frame has no IP network layer.
  std::optional<FlowUpdate> observe(const DecodedFrame& frame, std::int64_t wireBytes, FlowTime at);
  // Counts one packet of `key`; a wire length below 1 counts as 0.
  FlowUpdate observe(const FlowKey& key, std::int64_t wireBytes, FlowTime at, bool synInitiation = false);

  // Removes every flow whose age (now - lastSeen, in seconds) exceeds `idle`; returns
  // how many. A flow aged exactly `idle` stays.
  std::int64_t expire(double idle, FlowTime now);

  // All flows, oldest activity first, ties by key order: the first is the next victim.
  std::vector<FlowEntry> sortedFlows() const;

 private:
  void evictOldest();
  void remove(std::size_t slot);
  std::optional<std::size_t> slotOf(const FlowKey& key, std::uint64_t hash) const;
  auto hashOfSlot() const {
    return [this](base::FlatHashIndex::Position slot) { return FlowKeyHash{}(flows_[slot].key); };
  }

  std::int64_t maxFlows_;
  // The flows lie densely, with each one's lastSeen copied into a parallel array,
  // so that the victim scan of a full table reads one contiguous run of times
  // instead of chasing a node per flow. `slots_` finds a key's place from its hash
  // and compares the key in `flows_` itself: five bytes a flow, small enough to stay
  // cached, so that a known flow costs one probe and the read of its own entry.
  std::vector<FlowEntry> flows_;
  std::vector<FlowTime> lastSeen_;
  base::FlatHashIndex slots_;
  std::uint64_t evictions_ = 0;
};

}  // namespace vek::ear
