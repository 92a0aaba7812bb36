/*
 * Turns the command line into a MonitorOptions or the message of the first error met. Each scanned
 * word is offered to the flow export options first and then matched against the monitor's own
 * names. Rules that depend on several options together are checked after the last word.
 */
#include "tools/monitor/monitor_options.h"

#include <vector>

#include "tools/options/option_scanner.h"

namespace vek::tools {

namespace {

// Refuses 0 and negative numbers, and NaN too, since no comparison with it holds; 0.5 passes.
bool positive(double value) { return value > 0; }
bool atLeastOne(std::int64_t value) { return value >= 1; }

// Every value option may come again, the later value replacing the earlier, as
// the tool has always taken them.
std::vector<Option> monitorOptions() {
  using Takes = Option::Takes;
  // A name added here needs its own branch in parseMonitorOptions, where the last else takes
  // whatever remains as --system-root.
  return withFlowExportOptions({
      {"--help"}, {"--register"}, {"--frames"}, {"--flows"}, {"--devices"}, {"--devices-log"}, {"--json"},
      {"--overwrite"}, {"--seconds", Takes::value, true}, {"--stall-seconds", Takes::value, true},
      {"--count", Takes::value, true}, {"--write", Takes::value, true}, {"--runtime-dir", Takes::value, true},
      {"--registry", Takes::value, true}, {"--system-root", Takes::value, true},
  });
}

}  // namespace

base::Expected<MonitorOptions, std::string> parseMonitorOptions(std::span<const std::string_view> args) {
  using base::Unexpected;
  MonitorOptions options;
  bool watching = false;  // an option that only makes sense while watching
  OptionScanner scanner(args, monitorOptions());
  while (!scanner.done()) {
    const auto word = scanner.next();
    if (!word) return Unexpected(word.error());
    const std::string_view name = word->name;
    const std::string_view value = word->value;
    // Any name but these three counts as watching, flow export options included, so a new option
    // is refused beside --register unless it is excepted here.
    watching = watching || (name != "--help" && name != "--register" && name != "--system-root");
    // The outer optional is empty for a word that is not a flow export option; the inner result
    // says whether its value was accepted.
    if (auto exportOption = readFlowExportOption(*word, options.flowExport)) {
      if (!*exportOption) return Unexpected(exportOption->error());
    } else if (name == "--help") {
      // Returns at once, so later words are not scanned and the closing checks are skipped; an
      // error in an earlier word has already been returned.
      options.mode = MonitorOptions::Mode::help;
      return options;
    } else if (name == "--register") {
      options.mode = MonitorOptions::Mode::registerHelper;
    } else if (name == "--seconds") {
      const auto seconds = numberValue<double>(value, "a number of seconds", positive);
      if (!seconds) return Unexpected(seconds.error());
      options.seconds = *seconds;
    } else if (name == "--stall-seconds") {
      const auto seconds = numberValue<double>(value, "a number of seconds", positive);
      if (!seconds) return Unexpected(seconds.error());
      options.stallSeconds = *seconds;
    } else if (name == "--count") {
      const auto count = numberValue<std::int64_t>(value, "a number of frames", atLeastOne);
      if (!count) return Unexpected(count.error());
      options.count = *count;
    } else if (name == "--frames") {
      options.frames = true;
    } else if (name == "--flows") {
      options.flows = true;
    } else if (name == "--devices") {
      options.devices = true;
    } else if (name == "--devices-log") {
      options.devicesLog = true;
    } else if (name == "--json") {
      options.json = true;
    } else if (name == "--write") {
      options.writePath = value;
    } else if (name == "--overwrite") {
      options.overwrite = true;
    } else if (name == "--runtime-dir") {
      options.runtimeDirectory = value;
    } else if (name == "--registry") {
      options.registry = value;
    } else {
      options.systemRoot = value;
    }
  }
  if (const auto checked = checkFlowExportOptions(options.flowExport); !checked) return Unexpected(checked.error());
  // Checked after the loop so that order does not matter: "--count 3 --register" is refused just
  // as "--register --count 3" is.
  if (options.mode == MonitorOptions::Mode::registerHelper && watching) {
    return Unexpected(std::string("--register goes alone (with --system-root at most)"));
  }
  return options;
}

}  // namespace vek::tools
