// FlowMeter: the metering cache of the flow exporter, one record per flow key.
//
// Unlike the flow table, which counts a flow for as long as it lives, the meter
// ends a record when the flow has been idle for the idle time-out or active for
// the active time-out, hands the ended record to its owner and starts counting
// afresh: each record carries the packets and bytes since the previous one of
// its flow (delta counts). A record keeps the hardware addresses and the VLAN of
// the flow's first frame. No clock, no locking: its owner feeds frames with
// their capture times and asks for the records that are due.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ear/decode/decoded_frame.h"
#include "ear/flows/flow_key.h"
#include "ear/flows/flow_table.h"
#include "ear/net/mac.h"

namespace vek::tools {

// Why a record ended: the values of the flowEndReason information element.
enum class FlowEndReason : std::uint8_t { idleTimeout = 1, activeTimeout = 2, forcedEnd = 4, lackOfResources = 5 };

struct MeteredFlow {
  ear::FlowKey key;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // sum of wire lengths
  ear::FlowTime start;      // first packet of this record
  ear::FlowTime end;        // last packet of this record
  ear::MAC srcMAC;
  ear::MAC dstMAC;
  std::optional<std::uint16_t> vlanID;  // the outermost tag
  FlowEndReason endReason = FlowEndReason::forcedEnd;

  friend bool operator==(const MeteredFlow&, const MeteredFlow&) = default;
};

class FlowMeter {
 public:
  struct Settings {
    double activeTimeout = 60;  // seconds from a record's first packet to its export
    double idleTimeout = 15;    // seconds without a packet that end a record
    std::int64_t maxFlows = ear::FlowTable::defaultMaxFlows;
  };

  explicit FlowMeter(Settings settings);

  // Counts one frame. The record it ends, if any: the flow's previous record when
  // that one had timed out by `at`, or the least recently active flow when the
  // cache is full. Frames without an IP network layer count nowhere.
  [[nodiscard]] std::optional<MeteredFlow> observe(const ear::DecodedFrame& frame, std::int64_t wireBytes,
                                                   ear::FlowTime at);
  // Ends and returns every record timed out by `now`: idle longer than the idle
  // time-out, or begun at least the active time-out ago.
  [[nodiscard]] std::vector<MeteredFlow> expire(ear::FlowTime now);
  // Ends and returns every record left, as at the end of a run.
  [[nodiscard]] std::vector<MeteredFlow> drain();

  [[nodiscard]] std::size_t count() const { return slots_.size(); }

 private:
  const Settings settings_;
  // Least recently active first, so that the victim of a full cache is at the
  // front. expire() still walks every record: the active time-out runs from a
  // record's start, which this order does not follow, and capture times may
  // step back. A walk of at most maxFlows records about once a second costs
  // less than keeping a second order up to date on every frame.
  std::list<MeteredFlow> byActivity_;
  std::unordered_map<ear::FlowKey, std::list<MeteredFlow>::iterator, ear::FlowKeyHash> slots_;
};

}  // namespace vek::tools
