/*
 * Turns the words of the command line into Options, or into one line saying what is wrong. The
 * scanner splits the words by the option table, and the loop in parseOptions offers each word
 * first to the flow export reader and then to its own branches. Rules that join two options wait
 * until the loop is over, so the order of the words does not matter to them.
 */
#include "tools/decode/options.h"

#include <vector>

#include "ear/net/mac.h"
#include "tools/options/option_scanner.h"

namespace vek::tools {

namespace {

// A comparison with NaN is false, so NaN fails this check and notNegative too.
bool positive(double value) { return value > 0; }
bool notNegative(double value) { return value >= 0; }
bool atLeastOne(std::int64_t value) { return value >= 1; }

// Every value option but --own-mac may come again, the later value replacing the
// earlier, as the tool has always taken them.
std::vector<Option> decodeOptions() {
  using Takes = Option::Takes;
  return withFlowExportOptions({
      {"--help"}, {"--print-filter"}, {"--bpf"}, {"--flows"}, {"--promisc"},
      {"--own-mac", Takes::value, true}, {"--max-flows", Takes::value, true}, {"--idle", Takes::value, true},
      {"--live", Takes::value, true}, {"--count", Takes::value, true}, {"--seconds", Takes::value, true},
      {"--write", Takes::value, true},
  });
}

}  // namespace

base::Expected<Options, std::string> parseOptions(std::span<const std::string_view> args) {
  using base::Unexpected;
  Options options;
  // Gathered before it is known whether --live came too.
  LiveCapture live;
  // Kept apart from `live`, since --count and its like fill that in whether or not --live came.
  bool liveAsked = false;
  OptionScanner scanner(args, decodeOptions(), {.positionals = 1});
  while (!scanner.done()) {
    const auto word = scanner.next();
    if (!word) return Unexpected(word.error());
    // Two layers: an empty result means the word is not a flow export option and the branches
    // below try it; a result holding an error means it is one with a bad value.
    if (auto exportOption = readFlowExportOption(*word, options.flowExport)) {
      if (!*exportOption) return Unexpected(exportOption->error());
      continue;
    }
    const std::string_view name = word->name;
    const std::string_view value = word->value;
    if (word->positional()) {
      options.path = value;
    } else if (name == "--help") {
      // Returns at once, so help needs no capture file and skips the checks after the loop.
      options.mode = Options::Mode::help;
      return options;
    } else if (name == "--print-filter") {
      // Must stand alone: with a file beside it, args.size() is 2 and the option is refused.
      if (args.size() != 1) return Unexpected(unexpectedArgument(name));
      options.mode = Options::Mode::printFilter;
      return options;
    } else if (name == "--bpf") {
      options.raw = true;
    } else if (name == "--flows") {
      options.mode = Options::Mode::flows;
    } else if (name == "--own-mac") {
      const auto mac = ear::parseMAC(value);
      if (!mac) return Unexpected("not a hardware address: " + std::string(value));
      options.ownMACs.insert(mac->raw);
    } else if (name == "--max-flows") {
      const auto flows = numberValue<std::int64_t>(value, "a whole number");
      if (!flows) return Unexpected(flows.error());
      options.maxFlows = *flows;
    } else if (name == "--idle") {
      const auto idle = numberValue<double>(value, "a number of seconds", notNegative);
      if (!idle) return Unexpected(idle.error());
      options.idle = *idle;
    } else if (name == "--live") {
      live.interface = value;
      liveAsked = true;
    } else if (name == "--count") {
      const auto count = numberValue<std::int64_t>(value, "a number of records", atLeastOne);
      if (!count) return Unexpected(count.error());
      live.count = *count;
    } else if (name == "--seconds") {
      const auto seconds = numberValue<double>(value, "a number of seconds", positive);
      if (!seconds) return Unexpected(seconds.error());
      live.seconds = *seconds;
    } else if (name == "--promisc") {
      live.promiscuous = true;
    } else {
      // What is left of the table is --write. A new option in decodeOptions needs its own branch
      // above, or its value would land here.
      live.writePath = value;
    }
  }
  if (liveAsked) {
    if (!options.path.empty()) return Unexpected(unexpectedArgument(options.path));
    if (options.raw) return Unexpected(std::string("--bpf goes with a file"));
    options.live = std::move(live);
  } else if (live.count || live.seconds || live.promiscuous || !live.writePath.empty()) {
    return Unexpected(std::string("--count, --seconds, --promisc and --write go with --live"));
  }
  if (options.path.empty() && !options.live) return Unexpected(std::string("no capture file given"));
  if (const auto checked = checkFlowExportOptions(options.flowExport); !checked) return Unexpected(checked.error());
  if (options.flowExport.exporting) {
    if (options.mode == Options::Mode::flows) return Unexpected(std::string("--ipfix and --flows are two runs"));
    // Set after the loop, so --flows is still seen in `mode` whether it came before or after
    // --ipfix.
    options.mode = Options::Mode::ipfix;
  }
  // Tests whether the options were given, not their values, so --idle 0 counts. As the mode is
  // final by now, --ipfix with --idle is refused as well.
  if (options.mode != Options::Mode::flows && (options.idle || options.maxFlows)) {
    return Unexpected(std::string("--max-flows and --idle go with --flows"));
  }
  return options;
}

}  // namespace vek::tools
