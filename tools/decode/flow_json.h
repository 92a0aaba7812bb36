// The JSON lines of `vek-ear-decode --flows`: one per flow, then a summary.
#pragma once

#include <cstdint>

#include "base/json.h"
#include "ear/flows/flow_table.h"

namespace vek::tools {

base::JSON flowJSON(const ear::FlowEntry& flow);
base::JSON flowSummaryJSON(std::size_t flows, std::uint64_t evictions, std::int64_t expired);

}  // namespace vek::tools
