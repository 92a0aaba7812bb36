#include "tools/flow_export/flow_export_options.h"

#include <cmath>

#include "base/number.h"

namespace vek::tools {

namespace {

// Longer than a day is surely a typing error, and would keep a flow's counts from a collector too long.
constexpr double longestTimeout = 86400;

}  // namespace

std::optional<base::Expected<void, std::string>> parseFlowExportOption(std::span<const std::string_view> args,
                                                                       std::size_t& i,
                                                                       FlowExportOptions& options) {
  const std::string_view arg = args[i];
  if (arg != "--ipfix" && arg != "--active-timeout" && arg != "--idle-timeout" && arg != "--observation-domain") {
    return std::nullopt;
  }
  if (i + 1 >= args.size()) return base::Unexpected(std::string(arg) + " needs a value");
  const std::string_view value = args[++i];
  if (arg == "--ipfix") {
    auto collector = parseCollectorAddress(value);
    if (!collector) return base::Unexpected(collector.error());
    options.settings.collector = std::move(*collector);
    options.exporting = true;
    return base::Expected<void, std::string>{};
  }
  options.tuned = true;
  if (arg == "--observation-domain") {
    const auto domain = base::number<std::uint32_t>(value);
    if (!domain) return base::Unexpected("not an observation domain (0 to 4294967295): " + std::string(value));
    options.settings.observationDomain = *domain;
    return base::Expected<void, std::string>{};
  }
  const auto seconds = base::number<double>(value);
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > longestTimeout) {
    return base::Unexpected("not a time-out (more than 0, at most 86400 seconds): " + std::string(value));
  }
  (arg == "--active-timeout" ? options.settings.activeTimeout : options.settings.idleTimeout) = *seconds;
  return base::Expected<void, std::string>{};
}

base::Expected<void, std::string> checkFlowExportOptions(const FlowExportOptions& options) {
  if (options.tuned && !options.exporting) {
    return base::Unexpected(std::string("--active-timeout, --idle-timeout and --observation-domain go with --ipfix"));
  }
  return {};
}

}  // namespace vek::tools
