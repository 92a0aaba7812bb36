/*
 * Adds the exporter's options to a tool's own, reads their values into FlowExportOptions and
 * checks them together. A tool extends its option list before scanning, offers each scanned word
 * to readFlowExportOption, and calls checkFlowExportOptions after the last word, because
 * --idle-timeout may come before the --ipfix it depends on.
 */
#include "tools/flow_export/flow_export_options.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vek::tools {

namespace {

// Longer than a day is surely a typing error, and would keep a flow's counts from a collector too long.
constexpr double longestTimeout = 86400;

// Used both to register the options and to recognise them when read, so a name added here also
// needs a branch in readFlowExportOption; without one it would be taken for the idle time-out.
constexpr std::array<std::string_view, 4> exportOptions = {"--ipfix", "--active-timeout", "--idle-timeout",
                                                           "--observation-domain"};

// A NaN is refused too, since it compares false with everything.
bool fitsTimeout(double seconds) { return seconds > 0 && seconds <= longestTimeout; }

}  // namespace

std::vector<Option> withFlowExportOptions(std::vector<Option> toolOptions) {
  for (const std::string_view name : exportOptions) {
    toolOptions.push_back({name, Option::Takes::value, true});
  }
  return toolOptions;
}

std::optional<base::Expected<void, std::string>> readFlowExportOption(const ScannedWord& word,
                                                                      FlowExportOptions& options) {
  const std::string_view name = word.name;
  // None tells the caller that the word is still unread and is its own to handle.
  if (word.positional() || std::ranges::find(exportOptions, name) == exportOptions.end()) return std::nullopt;
  if (name == "--ipfix") {
    auto collector = parseCollectorAddress(word.value);
    if (!collector) return base::Unexpected(collector.error());
    options.settings.collector = std::move(*collector);
    options.exporting = true;
    return base::Expected<void, std::string>{};
  }
  // Set for the three options other than --ipfix, so that checkFlowExportOptions can tell a given
  // default from an absent option.
  options.tuned = true;
  if (name == "--observation-domain") {
    const auto domain = numberValue<std::uint32_t>(word.value, "an observation domain (0 to 4294967295)");
    if (!domain) return base::Unexpected(domain.error());
    options.settings.observationDomain = *domain;
    return base::Expected<void, std::string>{};
  }
  // Only the two time-outs are left at this point, so the name just picks the field.
  const auto seconds = numberValue<double>(word.value, "a time-out (more than 0, at most 86400 seconds)", fitsTimeout);
  if (!seconds) return base::Unexpected(seconds.error());
  (name == "--active-timeout" ? options.settings.activeTimeout : options.settings.idleTimeout) = *seconds;
  return base::Expected<void, std::string>{};
}

base::Expected<void, std::string> checkFlowExportOptions(const FlowExportOptions& options) {
  if (options.tuned && !options.exporting) {
    return base::Unexpected(std::string("--active-timeout, --idle-timeout and --observation-domain go with --ipfix"));
  }
  return {};
}

}  // namespace vek::tools
