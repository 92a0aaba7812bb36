/*
 * Keeps one open record per flow key and decides when it ends. The records live in a list ordered
 * by activity, and a hash map finds a record's list node by key; the two must change together, or
 * the map would point at erased nodes. observe() ends at most one record per frame, expire() those
 * that are due, and drain() the rest.
 */
#include "tools/flow_export/flow_meter.h"

#include <algorithm>
#include <chrono>

namespace vek::tools {

namespace {

// Negative when `later` lies before `earlier`, which then counts as neither idle nor active for
// positive time-outs.
double secondsBetween(ear::FlowTime earlier, ear::FlowTime later) {
  return std::chrono::duration<double>(later - earlier).count();
}

}  // namespace

FlowMeter::FlowMeter(Settings settings) : settings_(settings) {}

std::optional<MeteredFlow> FlowMeter::observe(const ear::DecodedFrame& frame, std::int64_t wireBytes,
                                              ear::FlowTime at) {
  const auto key = ear::FlowKey::of(frame);
  if (!key) return std::nullopt;
  // A negative length counts as 0 bytes; cast directly, it would become a huge unsigned number.
  // The packet itself still counts.
  const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(wireBytes, 0));
  std::optional<MeteredFlow> ended;
  if (const auto found = slots_.find(*key); found != slots_.end()) {
    MeteredFlow& flow = *found->second;
    const bool idle = secondsBetween(flow.end, at) > settings_.idleTimeout;
    const bool active = secondsBetween(flow.start, at) >= settings_.activeTimeout;
    if (!idle && !active) {
      ++flow.packets;
      flow.bytes += bytes;
      // Capture times can step back a little between buffers.
      flow.start = std::min(flow.start, at);
      flow.end = std::max(flow.end, at);
      // Splicing relinks the node without copying it, so the iterator in slots_ stays valid.
      byActivity_.splice(byActivity_.end(), byActivity_, found->second);
      return std::nullopt;
    }
    // Idle wins when both apply: a record from 0 to 40 s that meets a packet at 60 s has been idle
    // for 20 s and active for 60 s, and ends as idle.
    flow.endReason = idle ? FlowEndReason::idleTimeout : FlowEndReason::activeTimeout;
    // `flow` refers into the list node, so the record is moved out before the node is erased. The
    // new record below takes its place, so the count does not grow and no other flow has to go.
    ended = std::move(flow);
    byActivity_.erase(found->second);
    slots_.erase(found);
  } else if (static_cast<std::int64_t>(slots_.size()) >= std::max<std::int64_t>(settings_.maxFlows, 1)) {
    // The limit is at least 1, so a full cache has a front element.
    ended = std::move(byActivity_.front());
    ended->endReason = FlowEndReason::lackOfResources;
    slots_.erase(ended->key);
    byActivity_.pop_front();
  }
  // The frame that ended the old record is the first packet of the new one.
  MeteredFlow flow{.key = *key,
                   .packets = 1,
                   .bytes = bytes,
                   .start = at,
                   .end = at,
                   .srcMAC = frame.ethernet.src,
                   .dstMAC = frame.ethernet.dst};
  if (!frame.ethernet.vlanIDs.empty()) flow.vlanID = frame.ethernet.vlanIDs[0];
  byActivity_.push_back(std::move(flow));
  slots_.emplace(*key, std::prev(byActivity_.end()));
  return ended;
}

std::vector<MeteredFlow> FlowMeter::expire(ear::FlowTime now) {
  std::vector<MeteredFlow> ended;
  for (auto it = byActivity_.begin(); it != byActivity_.end();) {
    const bool idle = secondsBetween(it->end, now) > settings_.idleTimeout;
    const bool active = secondsBetween(it->start, now) >= settings_.activeTimeout;
    if (!idle && !active) {
      ++it;
      continue;
    }
    it->endReason = idle ? FlowEndReason::idleTimeout : FlowEndReason::activeTimeout;
    // The key is read before the record is moved out on the next line.
    slots_.erase(it->key);
    ended.push_back(std::move(*it));
    it = byActivity_.erase(it);
  }
  return ended;
}

// The records come out least recently active first.
std::vector<MeteredFlow> FlowMeter::drain() {
  std::vector<MeteredFlow> ended(std::make_move_iterator(byActivity_.begin()), std::make_move_iterator(byActivity_.end()));
  for (auto& flow : ended) flow.endReason = FlowEndReason::forcedEnd;
  byActivity_.clear();
  slots_.clear();
  return ended;
}

}  // namespace vek::tools
