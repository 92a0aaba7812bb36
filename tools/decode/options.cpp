#include "tools/decode/options.h"

#include <charconv>
#include <cmath>

#include "base/number.h"
#include "ear/net/mac.h"

namespace vek::tools {

namespace {

using base::number;

}  // namespace

base::Expected<Options, std::string> parseOptions(std::span<const std::string_view> args) {
  using base::Unexpected;
  Options options;
  // Gathered before it is known whether --live came too.
  LiveCapture live;
  bool liveAsked = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (auto exportOption = parseFlowExportOption(args, i, options.flowExport)) {
      if (!*exportOption) return Unexpected(exportOption->error());
      continue;
    }
    if (arg == "--help") {
      options.mode = Options::Mode::help;
      return options;
    } else if (arg == "--print-filter" && args.size() == 1) {
      options.mode = Options::Mode::printFilter;
      return options;
    } else if (arg == "--bpf") {
      options.raw = true;
    } else if (arg == "--flows") {
      options.mode = Options::Mode::flows;
    } else if (arg == "--own-mac" && hasValue) {
      const auto mac = ear::parseMAC(args[++i]);
      if (!mac) return Unexpected("not a hardware address: " + std::string(args[i]));
      options.ownMACs.insert(mac->raw);
    } else if (arg == "--max-flows" && hasValue) {
      const auto value = number<std::int64_t>(args[++i]);
      if (!value) return Unexpected("not a whole number: " + std::string(args[i]));
      options.maxFlows = *value;
    } else if (arg == "--idle" && hasValue) {
      const auto value = number<double>(args[++i]);
      if (!value || !std::isfinite(*value) || *value < 0) {
        return Unexpected("not a number of seconds: " + std::string(args[i]));
      }
      options.idle = value;
    } else if (arg == "--live" && hasValue) {
      live.interface = args[++i];
      liveAsked = true;
    } else if (arg == "--count" && hasValue) {
      const auto value = number<std::int64_t>(args[++i]);
      if (!value || *value < 1) return Unexpected("not a number of records: " + std::string(args[i]));
      live.count = *value;
    } else if (arg == "--seconds" && hasValue) {
      const auto value = number<double>(args[++i]);
      if (!value || !std::isfinite(*value) || *value <= 0) {
        return Unexpected("not a number of seconds: " + std::string(args[i]));
      }
      live.seconds = value;
    } else if (arg == "--promisc") {
      live.promiscuous = true;
    } else if (arg == "--write" && hasValue) {
      live.writePath = args[++i];
    } else if (!arg.starts_with("-") && options.path.empty()) {
      options.path = arg;
    } else {
      return Unexpected("unexpected argument: " + std::string(arg));
    }
  }
  if (liveAsked) {
    if (!options.path.empty()) return Unexpected("unexpected argument: " + options.path);
    if (options.raw) return Unexpected(std::string("--bpf goes with a file"));
    options.live = std::move(live);
  } else if (live.count || live.seconds || live.promiscuous || !live.writePath.empty()) {
    return Unexpected(std::string("--count, --seconds, --promisc and --write go with --live"));
  }
  if (options.path.empty() && !options.live) return Unexpected(std::string("no capture file given"));
  if (const auto checked = checkFlowExportOptions(options.flowExport); !checked) return Unexpected(checked.error());
  if (options.flowExport.exporting) {
    if (options.mode == Options::Mode::flows) return Unexpected(std::string("--ipfix and --flows are two runs"));
    options.mode = Options::Mode::ipfix;
  }
  if (options.mode != Options::Mode::flows && (options.idle || options.maxFlows)) {
    return Unexpected(std::string("--max-flows and --idle go with --flows"));
  }
  return options;
}

}  // namespace vek::tools
