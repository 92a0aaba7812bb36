#include "tools/monitor/monitor_options.h"

#include <charconv>
#include <cmath>

#include "base/number.h"

namespace vek::tools {

namespace {

using base::number;

std::optional<double> seconds(std::string_view text) {
  const auto value = number<double>(text);
  if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
  return value;
}

}  // namespace

base::Expected<MonitorOptions, std::string> parseMonitorOptions(std::span<const std::string_view> args) {
  using base::Unexpected;
  MonitorOptions options;
  bool watching = false;  // an option that only makes sense while watching
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (auto exportOption = parseFlowExportOption(args, i, options.flowExport)) {
      if (!*exportOption) return Unexpected(exportOption->error());
      watching = true;
      continue;
    }
    if (arg == "--help") {
      options.mode = MonitorOptions::Mode::help;
      return options;
    } else if (arg == "--register") {
      options.mode = MonitorOptions::Mode::registerHelper;
    } else if (arg == "--seconds" && hasValue) {
      options.seconds = seconds(args[++i]);
      if (!options.seconds) return Unexpected("not a number of seconds: " + std::string(args[i]));
      watching = true;
    } else if (arg == "--stall-seconds" && hasValue) {
      const auto value = seconds(args[++i]);
      if (!value) return Unexpected("not a number of seconds: " + std::string(args[i]));
      options.stallSeconds = *value;
      watching = true;
    } else if (arg == "--count" && hasValue) {
      options.count = number<std::int64_t>(args[++i]);
      if (!options.count || *options.count < 1) return Unexpected("not a number of frames: " + std::string(args[i]));
      watching = true;
    } else if (arg == "--frames") {
      options.frames = watching = true;
    } else if (arg == "--flows") {
      options.flows = watching = true;
    } else if (arg == "--devices") {
      options.devices = watching = true;
    } else if (arg == "--devices-log") {
      options.devicesLog = watching = true;
    } else if (arg == "--json") {
      options.json = watching = true;
    } else if (arg == "--write" && hasValue) {
      options.writePath = args[++i];
      watching = true;
    } else if (arg == "--overwrite") {
      options.overwrite = watching = true;
    } else if (arg == "--runtime-dir" && hasValue) {
      options.runtimeDirectory = args[++i];
      watching = true;
    } else if (arg == "--registry" && hasValue) {
      options.registry = args[++i];
      watching = true;
    } else if (arg == "--system-root" && hasValue) {
      options.systemRoot = args[++i];
    } else {
      return Unexpected("unexpected argument: " + std::string(arg));
    }
  }
  if (const auto checked = checkFlowExportOptions(options.flowExport); !checked) return Unexpected(checked.error());
  if (options.mode == MonitorOptions::Mode::registerHelper && watching) {
    return Unexpected(std::string("--register goes alone (with --system-root at most)"));
  }
  return options;
}

}  // namespace vek::tools
