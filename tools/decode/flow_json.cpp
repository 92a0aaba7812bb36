/*
 * Turns flow table entries, the closing totals and the counters of a flow export into JSON
 * objects. The builders keep no state and only read their arguments; times take the same form as
 * in the frame lines because they go through secondsJSON.
 */
#include "tools/decode/flow_json.h"

#include "tools/decode/frame_json.h"

namespace vek::tools {

namespace {

// Rounds down to the microsecond secondsJSON takes: 1.0000019 s becomes 1.000001 s, never a later
// time than the one seen.
base::JSON timeJSON(ear::FlowTime time) {
  return secondsJSON(std::chrono::floor<std::chrono::microseconds>(time));
}

}  // namespace

base::JSON flowJSON(const ear::FlowEntry& flow) {
  return {{"srcIP", ear::ipText(flow.key.srcIP)},      {"dstIP", ear::ipText(flow.key.dstIP)},
          {"proto", flow.key.proto},                   {"srcPort", flow.key.srcPort},
          {"dstPort", flow.key.dstPort},               {"packets", flow.stats.packets},
          {"bytes", flow.stats.bytes},                 {"firstSeen", timeJSON(flow.stats.firstSeen)},
          {"lastSeen", timeJSON(flow.stats.lastSeen)}, {"synSeen", flow.stats.synSeen}};
}

// The single outer key lets a reader tell this line from a flow's, whose fields stand at the top
// level.
base::JSON flowSummaryJSON(std::size_t flows, std::uint64_t evictions, std::int64_t expired) {
  return {{"summary", {{"flows", flows}, {"evictions", evictions}, {"expired", expired}}}};
}

base::JSON flowExportJSON(const CollectorAddress& collector, const FlowExportCounters& counters) {
  return {{"ipfix",
           {{"collector", collector.text()},
            {"flows", counters.flows},
            {"messages", counters.messages},
            {"unsentFlows", counters.unsentFlows},
            {"unsentMessages", counters.unsentMessages}}}};
}

}  // namespace vek::tools
