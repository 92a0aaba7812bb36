// The lines of one monitor tick: the capture status and the counter line, as
// text or as one JSON line.
#pragma once

#include <string>
#include <vector>

#include "ear/client/ear_status.h"
#include "ear/client/live_ear_counters.h"

namespace vek::tools {

// Text: the status line, then the counter line. JSON: one line
// {"counters": {"delivered", "dropped", "received", "stalled", "text"}, "live", "status"},
// unknown counts as null.
[[nodiscard]] std::vector<std::string> tickLines(const ear::EarStatus& status, const ear::LiveEarCounters& counters,
                                                 bool json);

}  // namespace vek::tools
