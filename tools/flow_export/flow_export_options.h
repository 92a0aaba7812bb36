// The exporter's options, the same in every tool that exports flows:
// --ipfix HOST:PORT, --active-timeout S, --idle-timeout S, --observation-domain N.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "tools/flow_export/flow_exporter.h"
#include "tools/options/option_scanner.h"

namespace vek::tools {

struct FlowExportOptions {
  FlowExportSettings settings;
  bool exporting = false;  // --ipfix came
  bool tuned = false;      // a time-out or the domain came

  friend bool operator==(const FlowExportOptions&, const FlowExportOptions&) = default;
};

inline constexpr std::string_view flowExportUsage =
    "  --ipfix HOST:PORT     export the flows as IPFIX over UDP to a collector\n"
    "                        (HOST a name or an address, an IPv6 one in brackets)\n"
    "  --active-timeout S    export a long flow's counts every S seconds (60)\n"
    "  --idle-timeout S      a flow idle for S seconds has ended (15)\n"
    "  --observation-domain N  the observation domain id of the messages (0)\n";

// A tool's own options and the exporter's, for its scanner. Each of the
// exporter's may come again, the later value replacing the earlier, as the tools
// that export have always taken them.
[[nodiscard]] std::vector<Option> withFlowExportOptions(std::vector<Option> toolOptions);

// Reads the scanned `word` into `options`. None when it is not one of the
// exporter's options; else whether its value was valid.
[[nodiscard]] std::optional<base::Expected<void, std::string>> readFlowExportOption(const ScannedWord& word,
                                                                                    FlowExportOptions& options);

// What is wrong with the options taken together, if anything.
[[nodiscard]] base::Expected<void, std::string> checkFlowExportOptions(const FlowExportOptions& options);

}  // namespace vek::tools
