/*
 * Renders one tick from a status and a set of counters, as two text lines or as one JSON object
 * that carries the same two texts beside the separate fields.
 */
#include "tools/monitor/tick_lines.h"

#include "base/json.h"

namespace vek::tools {

namespace {

base::JSON optionalCount(const std::optional<std::uint32_t>& value) {
  // Null keeps an unknown count apart from a measured zero.
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::vector<std::string> tickLines(const ear::EarStatus& status, const ear::LiveEarCounters& counters, bool json) {
  if (!json) return {status.displayText(), counters.displayText()};
  const base::JSON line = {{"status", status.displayText()},
                           {"live", status.isLive()},
                           {"counters",
                            {{"received", optionalCount(counters.received)},
                             {"dropped", optionalCount(counters.dropped)},
                             {"delivered", counters.delivered},
                             {"stalled", counters.stalled},
                             {"text", counters.displayText()}}}};
  return {base::writeJSON(line)};
}

}  // namespace vek::tools
