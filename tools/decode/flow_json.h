// The JSON lines of `vek-ear-decode --flows`: one per flow, then a summary.
#pragma once

#include <cstdint>

#include "base/json.h"
#include "ear/flows/flow_table.h"
#include "tools/flow_export/flow_exporter.h"

namespace vek::tools {

base::JSON flowJSON(const ear::FlowEntry& flow);
base::JSON flowSummaryJSON(std::size_t flows, std::uint64_t evictions, std::int64_t expired);
// What an export sent to `collector`, and what it could not.
base::JSON flowExportJSON(const CollectorAddress& collector, const FlowExportCounters& counters);

}  // namespace vek::tools
