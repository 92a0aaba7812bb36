// The things vek-ear-decode does with what it reads, each fed by capture buffers through the
// client's real delivery path (a RelaySinkReceiver).
#pragma once

#include <iosfwd>

#include "tools/decode/options.h"

namespace vek::tools {

// One JSON line per record (decoded or refused, in order), then the summary line.
// Returns the exit status; failures go to `err` as one line.
int printRecords(const Options& options, std::ostream& out, std::ostream& err);

// One JSON line per flow, oldest activity first, then the summary line.
int printFlows(const Options& options, std::ostream& out, std::ostream& err);

// Exports the flows to the collector of --ipfix, each time-out reckoned in capture
// time, then prints one JSON line of what was sent. Flows that could not be sent
// make it fail.
int exportFlows(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace vek::tools
